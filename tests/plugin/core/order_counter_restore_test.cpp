/*
 * Checks how a login sets the order counter from the orders the brokerage lists. Each test scripts
 * the history replies, or stores a record beforehand, then calls restored(), which logs in and
 * reads the counter back. The checks cover the record and, in most tests, how many history
 * requests it took. The fixture gives the plugin the same fake clock that builds the test's order
 * numbers, so both agree on the current day.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/plugin_context.h"
#include "plugin/rest/kavory_client.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

// Whole seconds, cut down from the fake clock's milliseconds.
std::int64_t counterDay() { return testing::fakeNowMillis() / 1000; }

std::int32_t todayPrefix() {
  std::tm local{};
  platform::toLocalTime(counterDay(), local);
  return orderDatePrefix(local);
}

struct Listed {
  std::string clientOrderId;
  std::string submittedAt;
};

// The opening bracket makes the size 1, so a comma goes in only from the second order on; no
// orders give "[]". Values are inserted unescaped and must not contain quotes.
std::string page(const std::vector<Listed>& orders) {
  std::string out = "[";
  for (const Listed& o : orders) {
    if (out.size() > 1) out += ",";
    out += R"({"id":"x","client_order_id":")" + o.clientOrderId + R"(","submitted_at":")" + o.submittedAt +
           R"(","canceled_at":null})";
  }
  return out + "]";
}

// The first login on the machine continues the day's numbers after the brokerage's newest.
class OrderCounterRestoreTest : public testing::TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    // Must be set before restored() logs in, or the day could differ from todayPrefix().
    context().serviceSetup.counterClock = &counterDay;
    host_.clearRules();
    host_.reply("GET", "/v2/account", testing::kAccountReply);
  }

  // The login is expected to return 1 in every test, even when the history can't be read.
  OrderCounter::Record restored() {
    char account[1024];
    EXPECT_EQ(BrokerLogin(key_.c_str(), "SECRET", "Demo", account), 1);
    return context().client->orderCounter().load();
  }

  std::vector<testing::HttpCall> historyCalls() const { return callsTo("/v2/orders?status=all"); }
};

TEST_F(OrderCounterRestoreTest, TodaysNewestOrderGivesItsBlockAndSequence) {
  // The last five digits are block plus sequence: 10007 splits into offset 10000 and sequence 7,
  // and the next number ends in 10008.
  const std::int32_t number = todayPrefix() * 100000 + 10000 + 7;
  host_.reply("GET", "/v2/orders?status=all",
              page({{"other-program-1", "2024-06-20T15:00:00Z"},
                    {"VELTO_Breakout_" + std::to_string(number), ""},
                    {"VELTO_3", ""}}));
  const OrderCounter::Record r = restored();
  EXPECT_EQ(r.sequence, 7);
  EXPECT_EQ(r.conflictOffset, 10000);
  EXPECT_EQ(context().client->orderCounter().next(), number + 1);
  EXPECT_EQ(historyCalls().size(), 1u);
}

TEST_F(OrderCounterRestoreTest, AnOrderOfAnEarlierDayStartsTheDayAfresh) {
  // One below today's prefix is enough to count as another day; its 10007 is dropped and the
  // sequence starts at 1, not 0.
  const std::int32_t yesterday = (todayPrefix() - 1) * 100000 + 10000 + 7;
  host_.reply("GET", "/v2/orders?status=all", page({{"VELTO_" + std::to_string(yesterday), ""}}));
  const OrderCounter::Record r = restored();
  EXPECT_EQ(r.sequence, 1);
  EXPECT_EQ(r.conflictOffset, 0);
}

TEST_F(OrderCounterRestoreTest, PagesBackBySubmissionTimeOfTheLastListedOrder) {
  const std::int32_t number = todayPrefix() * 100000 + 42;
  host_.on("GET", "/v2/orders?status=all",
           {testing::HttpReply{page({{"manual-1", "2024-06-20T15:00:00Z"}, {"manual-2", "2024-06-20T14:00:00Z"}})},
            testing::HttpReply{page({{"VELTO_" + std::to_string(number), "2024-06-20T13:00:00Z"}})}});
  const OrderCounter::Record r = restored();
  EXPECT_EQ(r.sequence, 42);
  const auto calls = historyCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, testing::kPaper + "/v2/orders?status=all");
  // The second request takes 14:00, the last time on the first page, with its colons
  // percent-encoded.
  EXPECT_EQ(calls[1].url, testing::kPaper + "/v2/orders?status=all&until=2024-06-20T14%3A00%3A00Z");
}

TEST_F(OrderCounterRestoreTest, FailedRequestsUseUpTheTenPassesAndTheLoginGoesOn) {
  host_.on("GET", "/v2/orders?status=all", testing::HttpReply{"", -3});
  const OrderCounter::Record r = restored();
  EXPECT_EQ(r.sequence, 0);
  EXPECT_EQ(r.conflictOffset, 0);
  EXPECT_EQ(historyCalls().size(), 10u);
}

TEST_F(OrderCounterRestoreTest, HistoryWithoutOurOrdersStopsWhenNothingOlderIsListed) {
  host_.on("GET", "/v2/orders?status=all",
           {testing::HttpReply{page({{"manual-1", "2024-06-20T15:00:00Z"}})}, testing::HttpReply{"[]"}});
  // The empty second page ends the search after two requests, well before the limit of ten.
  const OrderCounter::Record r = restored();
  EXPECT_EQ(r.sequence, 0);
  EXPECT_EQ(historyCalls().size(), 2u);
}

TEST_F(OrderCounterRestoreTest, ABlockAlreadyHeldIsNotRestored) {
  Status failure;
  const std::unique_ptr<OrderCounter> held =
      OrderCounter::open(context().serviceSetup.orderCounterName, nullptr, failure);
  ASSERT_TRUE(held) << failure.message;
  // Stored under the name the login uses, so the login finds sequence 5 and asks for no history.
  held->store({5, 20000});
  const OrderCounter::Record r = restored();
  EXPECT_EQ(r.sequence, 5);
  EXPECT_EQ(r.conflictOffset, 20000);
  EXPECT_TRUE(historyCalls().empty());
}

}  // namespace
}  // namespace kavory
