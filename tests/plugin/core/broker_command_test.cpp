/*
 * Checks the numbers BrokerCommand returns for a range of command codes, together with the effects
 * behind them: changed settings and context fields, log lines, host messages and REST requests. A
 * parameter travels as a std::uintptr_t that holds either a plain number or the address of a text
 * or a double. The fixture logs in before a test body runs, and replies are scripted on host_
 * before the command that needs them. The price type tests also place a fake stream in the context
 * and read back its events.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/plugin/core/fake_stream.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

using Messages = std::vector<std::string>;

// Passes only the address, so the text must stay alive while the command reads it.
std::uintptr_t text(const char* t) { return reinterpret_cast<std::uintptr_t>(t); }

class BrokerCommandTest : public testing::TradingTest {
 protected:
  // Test bodies start logged in. Some of them expect host_.calls() or host_.messages() to hold
  // nothing but what their own commands caused, so the login must leave both empty.
  void SetUp() override {
    TradingTest::SetUp();
    loginPaper();
  }
};

TEST_F(BrokerCommandTest, FixedAnswers) {
  struct Case {
    int code;
    std::uintptr_t parameter;
    double result;
  };
  // The last case, 9876, is a code without a handler and answers 0 as well.
  for (const Case& c : {Case{40, 0, 0}, Case{43, 0, 9999}, Case{46, 0, 1}, Case{51, 0, 15}, Case{133, 0, 1},
                        Case{152, 0, 0}, Case{172, 0, 0}, Case{174, 0, 0}, Case{183, 0, 0}, Case{9876, 5, 0}}) {
    EXPECT_EQ(BrokerCommand(c.code, c.parameter), c.result) << c.code;
  }
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(BrokerCommandTest, MaxRequestsFollowsTheDataPlan) {
  // SetUp has already logged in once, so the login is repeated to run with DEBUG in the settings.
  settings().logLevel = DEBUG;
  loginPaper();
  EXPECT_EQ(BrokerCommand(45, 0), 0);
  settings().paidDataPlan = false;
  EXPECT_EQ(BrokerCommand(45, 0), 3);
  // Lines are picked from the end of the file: the second to last belongs to the call on the paid
  // plan, the last to the call without it. Anything else logged between or after the two calls
  // would shift them.
  const auto written = lines(logFiles().at(0));
  EXPECT_NE(written.at(written.size() - 2).find("| DEBUG | GET_MAXREQUESTS 0"), std::string::npos);
  EXPECT_NE(written.back().find("| DEBUG | GET_MAXREQUESTS 3"), std::string::npos);
}

TEST_F(BrokerCommandTest, UnhandledCommandIsLogged) {
  settings().logLevel = DEBUG;
  loginPaper();
  EXPECT_EQ(BrokerCommand(9876, 5), 0);
  EXPECT_NE(lines(logFiles().at(0)).back().find("Unhandled command: 9876 5"), std::string::npos);
}

TEST_F(BrokerCommandTest, OrderTextSymbolAndLotAmount) {
  static const char order[] = "Breakout";
  // The answer is the address cut to its low 32 bits: a text at 0x7f0012345678 gives 0x12345678,
  // or 305419896. It cannot be turned back into a pointer on a 64-bit platform.
  EXPECT_EQ(BrokerCommand(131, text(order)), static_cast<double>(static_cast<std::uint32_t>(text(order))));
  EXPECT_EQ(context().orderText, "Breakout");
  EXPECT_EQ(BrokerCommand(132, text("SPY")), 1);
  EXPECT_EQ(context().symbol, "SPY");
  const double half = 0.5;
  // Here the parameter is the address of a double, not the number itself, because a fractional lot
  // such as 0.5 would not survive as an integer.
  EXPECT_EQ(BrokerCommand(139, reinterpret_cast<std::uintptr_t>(&half)), 0);
  EXPECT_EQ(context().nextOrderLotAmount, 0.5);
  EXPECT_EQ(BrokerCommand(131, 0), 0);  // a null text clears
  EXPECT_EQ(context().orderText, "");
}

// Parameters 1 to 6 select a value, but only 1 and 2 are echoed; 3 to 6 change the setting and
// still answer 0. A 7 changes nothing and reports the current value, 2 for gtc and 1 for ioc. A 0
// leaves the setting alone, and 9 does too but comes back as the answer.
TEST_F(BrokerCommandTest, TimeInForceTable) {
  struct Case {
    std::uintptr_t parameter;
    TimeInForce before, after;
    double result;
  };
  using T = TimeInForce;
  for (const Case& c :
       {Case{1, T::fok, T::ioc, 1}, Case{2, T::fok, T::gtc, 2}, Case{3, T::gtc, T::fok, 0}, Case{4, T::fok, T::day, 0},
        Case{5, T::fok, T::opg, 0}, Case{6, T::fok, T::cls, 0}, Case{0, T::gtc, T::gtc, 0}, Case{7, T::gtc, T::gtc, 2},
        Case{7, T::ioc, T::ioc, 1}, Case{9, T::day, T::day, 9}}) {
    // Set anew for each case, so that no case depends on the one before it.
    context().timeInForce = c.before;
    EXPECT_EQ(BrokerCommand(157, c.parameter), c.result) << c.parameter;
    EXPECT_EQ(context().timeInForce, c.after) << c.parameter;
  }
}

TEST_F(BrokerCommandTest, LogCommands) {
  EXPECT_EQ(BrokerCommand(2007, 4), 0);
  EXPECT_EQ(pluginLog().level(), DEBUG);
  EXPECT_EQ(BrokerCommand(2006, 8), 0);
  EXPECT_EQ(pluginLog().typeMask(), 8);
  EXPECT_EQ(host_.messages(), (Messages{"Set LogLevel to 4", "Set LogType to 8"}));
  EXPECT_EQ(BrokerCommand(138, 1), 1);
  EXPECT_EQ(pluginLog().level(), TRACE);
  // Only 0 and 1 switch the level through this command; 2 is answered with 0 and leaves TRACE in
  // place.
  EXPECT_EQ(BrokerCommand(138, 2), 0);
  EXPECT_EQ(pluginLog().level(), TRACE);
  EXPECT_EQ(BrokerCommand(138, 0), 0);
  EXPECT_EQ(pluginLog().level(), OFF);
  // A negative number arrives as its 32-bit pattern without sign extension, 0xFFFFFFFF for -1. The
  // message must still read -1, while the stored level reads back as 0xFF.
  EXPECT_EQ(BrokerCommand(2007, static_cast<std::uintptr_t>(static_cast<std::uint32_t>(-1))), 0);
  EXPECT_EQ(host_.messages().back(), "Set LogLevel to -1");
  EXPECT_EQ(pluginLog().level(), 0xFF);
}

TEST_F(BrokerCommandTest, AdjustmentTakesItsFourNames) {
  const char* names[] = {"raw", "split", "devidend", "all"};
  for (std::uintptr_t n = 0; n < 4; ++n) {
    EXPECT_EQ(BrokerCommand(2008, n), 0);
    EXPECT_EQ(settings().adjustment, n);
    EXPECT_EQ(host_.messages().back(), std::string("Set Adjustment to ") + names[n]);
  }
  // Valid values run from 0 to 3. A 7 keeps the 3 left by the loop, and the message names that
  // surviving value.
  EXPECT_EQ(BrokerCommand(2008, 7), 0);
  EXPECT_EQ(settings().adjustment, 3);
  EXPECT_EQ(host_.messages().back(), "Invalid adjustment 7. Adjustment stays all");
}

TEST_F(BrokerCommandTest, PositionQuantity) {
  // The quantity is signed and may be fractional. A missing position (code 40410000) counts as a
  // quiet zero, whereas another failure also answers 0 but shows a message, so the return value
  // alone cannot tell the two apart.
  host_.reply("GET", "/v2/positions/AAPL", R"({"symbol":"AAPL","qty":"-12.5","side":"short"})");
  host_.reply("GET", "/v2/positions/MSFT", R"({"code":40410000,"message":"position does not exist"})");
  host_.reply("GET", "/v2/positions/SPY", R"({"code":40310000,"message":"forbidden"})");
  EXPECT_EQ(BrokerCommand(53, text("AAPL")), -12.5);
  EXPECT_EQ(callsTo("/v2/positions/AAPL").at(0).url, testing::kPaper + "/v2/positions/AAPL");
  EXPECT_EQ(BrokerCommand(53, text("MSFT")), 0);
  EXPECT_TRUE(host_.messages().empty());
  EXPECT_EQ(BrokerCommand(53, text("SPY")), 0);
  EXPECT_EQ(host_.messages(), (Messages{"Get position failed. forbidden"}));
}

TEST_F(BrokerCommandTest, AssetFlagsAreReadFromOneCachedRequest) {
  // True and false alternate in the order of the four commands, so a command reading its
  // neighbour's field would give the wrong answer.
  host_.reply("GET", "/v2/assets/AAPL",
              R"({"symbol":"AAPL","fractionable":true,"shortable":false,"easy_to_borrow":true,"marginable":false})");
  EXPECT_EQ(BrokerCommand(2002, text("AAPL")), 1);
  EXPECT_EQ(BrokerCommand(2003, text("AAPL")), 0);
  EXPECT_EQ(BrokerCommand(2004, text("AAPL")), 1);
  EXPECT_EQ(BrokerCommand(2005, text("AAPL")), 0);
  static char asset[] = "AAPL";
  double lot = 0, price = 0;
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"AAPL":{"ap":1}}})");
  // Asking for the lot size needs the asset's data too, yet the request count below must stay at
  // one: commands and BrokerAsset share the cached reply.
  BrokerAsset(asset, &price, nullptr, nullptr, nullptr, nullptr, &lot, nullptr, nullptr, nullptr);
  EXPECT_EQ(callsTo("/v2/assets/AAPL").size(), 1u);

  host_.reply("GET", "/v2/assets/NOPE", R"({"code":40410000,"message":"asset not found"})");
  EXPECT_EQ(BrokerCommand(2002, text("NOPE")), 0);
  EXPECT_EQ(host_.messages().back(), "asset not found");
}

class PriceTypeCommandTest : public BrokerCommandTest {
 protected:
  // Owned by the fixture, so the events stay readable after the stream has been moved into the
  // context.
  testing::FakeStream::Log streamLog_;
};

TEST_F(PriceTypeCommandTest, ChangeResubscribesEverySeenAssetAndSeedsTrades) {
  static char a[] = "AAPL", m[] = "MSFT", s[] = "SPY";
  // A call with no output pointers is enough to make an asset count as seen.
  for (char* asset : {a, m, s})
    BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto stream = std::make_unique<testing::FakeStream>(streamLog_);
  stream->refused.insert("MSFT");
  context().stream = std::move(stream);
  host_.reply("GET", "/trades/latest", R"({"trades":{"AAPL":{"p":1},"SPY":{"p":2}}})");

  EXPECT_EQ(BrokerCommand(151, 2), 2);
  EXPECT_EQ(settings().priceType, 2);
  std::vector<std::string> subscribed;
  // Matching at position 0 keeps "unsubscribe" events out of the count. MSFT is counted although
  // it is refused, since the attempt itself is what matters here.
  for (const auto& e : streamLog_.events)
    if (e.rfind("subscribe ", 0) == 0) subscribed.push_back(e);
  EXPECT_EQ(subscribed.size(), 3u);
  EXPECT_TRUE(context().stream);  // a refusal here keeps the stream
  // The trades are seeded together at the next price read; the refused one is not seeded.
  EXPECT_TRUE(callsTo("/trades/latest").empty());
  double price = 0;
  // Reading the price of SPY alone triggers one request for both accepted assets.
  BrokerAsset(s, &price, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(price, 2);
  ASSERT_EQ(callsTo("/trades/latest").size(), 1u);
  const std::string url = callsTo("/trades/latest").at(0).url;  // in the order the seen assets are kept
  EXPECT_TRUE(url == testing::kData + "/v2/stocks/trades/latest?symbols=AAPL,SPY" ||
              url == testing::kData + "/v2/stocks/trades/latest?symbols=SPY,AAPL")
      << url;

  // Setting the type that is already active must not touch the stream again.
  streamLog_.events.clear();
  EXPECT_EQ(BrokerCommand(151, 2), 2);
  EXPECT_TRUE(streamLog_.events.empty());
  EXPECT_EQ(BrokerCommand(150, 0), 2);
}

TEST_F(PriceTypeCommandTest, NoResubscriptionWithoutAnAuthenticatedStream) {
  static char a[] = "AAPL";
  BrokerAsset(a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // A stream that is still Opening gets no subscriptions, though the command accepts the new type
  // and answers 2.
  context().stream = std::make_unique<testing::FakeStream>(streamLog_, StreamState::Opening);
  EXPECT_EQ(BrokerCommand(151, 2), 2);
  EXPECT_TRUE(streamLog_.events.empty());
}

}  // namespace
}  // namespace kavory
