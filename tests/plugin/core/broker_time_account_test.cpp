/*
 * Covers BrokerTime and BrokerAccount after a login to the paper account, and the entry points'
 * answers before one. BrokerTime returns 2 for an open market, 1 for a closed one and 0 when the
 * clock request fails; it also sets the client's marketOpen, which BrokerBuy2 obeys. A failed
 * request leaves the caller's outputs as they were and shows no message.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/rest/kavory_client.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

class ClockAndAccountTest : public testing::TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    loginPaper();
  }
};

TEST_F(ClockAndAccountTest, OpenMarketGivesTwoAndTheBrokerageTimeInHostDays) {
  // The offset counts: 13:27:38 at -04:00 is 17:27:38 in UTC, the time the host is given.
  host_.reply("GET", "/v2/clock", R"({"is_open":true,"timestamp":"2024-06-20T13:27:38.000000000-04:00"})");
  double time = -1;
  EXPECT_EQ(BrokerTime(&time), 2);
  // 2024-06-20 is day 45463 after 1899-12-30; 17:27:38 is 62858 seconds into it.
  EXPECT_DOUBLE_EQ(time, 45463 + 62858 / 86400.0);
  EXPECT_EQ(callsTo("/v2/clock").at(0).url, testing::kPaper + "/v2/clock");
}

TEST_F(ClockAndAccountTest, UnreadableTimestampGivesTheHostDateOfTimeZero) {
  host_.reply("GET", "/v2/clock", R"({"is_open":false,"timestamp":"yesterday"})");
  double time = -1;
  EXPECT_EQ(BrokerTime(&time), 1);
  // A timestamp that cannot be read counts as 0 seconds since 1970-01-01, which is day 25569 after
  // 1899-12-30; the market state is still reported.
  EXPECT_EQ(time, 25569.0);
}

TEST_F(ClockAndAccountTest, FailedClockLeavesTheTimeAndShowsNothing) {
  host_.on("GET", "/v2/clock", testing::HttpReply{"", -7});
  double time = -1;
  EXPECT_EQ(BrokerTime(&time), 0);
  EXPECT_EQ(time, -1);
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(ClockAndAccountTest, ClosedMarketRefusesOrdersUntilTheClockSaysOpen) {
  host_.on("GET", "/v2/clock", {testing::HttpReply{R"({"is_open":false})"}, testing::HttpReply{R"({"is_open":true})"}});
  static char asset[] = "AAPL";
  double time;
  ASSERT_EQ(BrokerTime(&time), 1);
  // Refused by the plugin itself on the strength of the last clock reading, so no order request
  // goes out.
  EXPECT_EQ(BrokerBuy2(asset, 1, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "Market Close.");
  EXPECT_TRUE(callsTo("/v2/orders").empty());
  ASSERT_EQ(BrokerTime(&time), 2);
  EXPECT_TRUE(context().client->marketOpen);
}

TEST_F(ClockAndAccountTest, AccountGivesCashAndTheValueOfOpenPositions) {
  host_.clearRules();
  host_.reply("GET", "/v2/account", R"({"cash":"100.50","equity":"150"})");
  double balance = 0, tradeValue = 0;
  EXPECT_EQ(BrokerAccount("x", &balance, &tradeValue, nullptr), 1);
  EXPECT_DOUBLE_EQ(balance, 100.5);
  // Equity less cash: 150 - 100.5 = 49.5.
  EXPECT_DOUBLE_EQ(tradeValue, 49.5);
  // Outputs the host does not want may be null.
  EXPECT_EQ(BrokerAccount(nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(ClockAndAccountTest, FailedAccountLeavesTheOutputs) {
  host_.clearRules();
  host_.reply("GET", "/v2/account", "not json");
  double balance = 7, tradeValue = 8;
  EXPECT_EQ(BrokerAccount("x", &balance, &tradeValue, nullptr), 0);
  EXPECT_EQ(balance, 7);
  EXPECT_EQ(tradeValue, 8);
  EXPECT_TRUE(host_.messages().empty());
}

TEST(EntryPointsBeforeLogin, AnswerZeroWithoutRequestOrMessage) {
  testing::FakeHost host;
  host.install();
  // Other tests may have left a login in the shared context; these answers hold without a client.
  testing::resetTradingState(context());
  static char asset[] = "AAPL";
  double d = 0;
  int i = 0;
  EXPECT_EQ(BrokerTime(&d), 0);
  EXPECT_EQ(BrokerAccount("x", &d, &d, nullptr), 0);
  EXPECT_EQ(BrokerAsset(asset, &d, &d, nullptr, nullptr, nullptr, &d, nullptr, &d, &d), 0);
  EXPECT_EQ(BrokerBuy2(asset, 1, 0, 0, &d, &i), 0);
  EXPECT_EQ(BrokerTrade(1, &d, nullptr, nullptr, &d), 0);
  EXPECT_EQ(BrokerSell2(1, 1, 0, &d, nullptr, &d, &i), 0);
  EXPECT_EQ(BrokerCommand(53, reinterpret_cast<uintptr_t>(asset)), 0);
  EXPECT_EQ(BrokerCommand(2002, reinterpret_cast<uintptr_t>(asset)), 0);
  EXPECT_EQ(BrokerCommand(2001, 0), 0);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(host.messages().empty());
  EXPECT_TRUE(context().seenAssets.empty());
}

}  // namespace
}  // namespace kavory
