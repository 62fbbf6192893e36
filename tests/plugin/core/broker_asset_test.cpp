/*
 * Exercises BrokerAsset as the host calls it, with canned HTTP replies, a clock moved by hand and,
 * in the later tests, a fake stream. The first call for a symbol text subscribes it; a call with a
 * price pointer then takes the price from the stream or from REST, and goes on to the lot amount
 * unless the price request failed. REST prices come from one request for many symbols, with a
 * request for the single symbol as fallback. The seen assets, the kept answers and the stream live
 * in the context, so the order of calls within a test matters. Status command 2009 is checked at
 * the end against the same state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/core/kavory_version.h"
#include "plugin/core/plugin_status.h"
#include "plugin/core/rest_price_cache.h"
#include "plugin/rest/kavory_data_client.h"
#include "tests/plugin/core/fake_stream.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

using Messages = std::vector<std::string>;

// An asset is known by the address of its text, not by its letters, so the tests share these two
// arrays to mean the same asset on each call.
char kAapl[] = "AAPL";
char kMsft[] = "MSFT";

// AAPL's prices are JSON strings and MSFT's are numbers, and both forms must be read. The spreads
// are 101.5 - 101.25 = 0.25 and 300 - 299 = 1.
const char* const kQuotes = R"({"quotes":{"AAPL":{"ap":"101.5","bp":"101.25"},"MSFT":{"ap":300,"bp":299}}})";

// An output that is still -1 was not written. Zero could not serve as the mark, because the rolls
// are written as 0.
struct Outputs {
  double price = -1, spread = -1, lotAmount = -1, rollLong = -1, rollShort = -1;
};

class BrokerAssetTest : public testing::TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    loginPaper();
    // Answers the asset request of whichever symbol is asked for, so the lot amount is 1 unless a
    // test replaces the rule.
    host_.reply("GET", "/v2/assets/", R"({"symbol":"X","fractionable":false})");
  }

  // Null stands for the arguments these tests leave out; BrokerAsset accepts it there and still
  // answers 1.
  int poll(char* asset, Outputs& out) {
    return BrokerAsset(asset, &out.price, &out.spread, nullptr, nullptr, nullptr, &out.lotAmount, nullptr,
                       &out.rollLong, &out.rollShort);
  }
  int poll(char* asset) {
    Outputs out;
    return poll(asset, out);
  }
  // The fake clock outlives a single test, so tests step it on from wherever it stands instead of
  // counting from zero.
  void advance(std::int64_t ms) { testing::fakeNowMillis() += ms; }
  // Counts requests for many symbols only: one for a single symbol has the symbol in its path, as
  // in /v2/stocks/AAPL/quotes/latest, and does not match.
  std::size_t multiQuoteCalls() const { return callsTo("/v2/stocks/quotes/latest").size(); }
};

// The null price makes this a subscription without any request. The second call brings the same
// address, so it is not a first sight and shows no message.
TEST_F(BrokerAssetTest, NullPriceSubscribesOnlyAndOnceForTheSameText) {
  EXPECT_EQ(BrokerAsset(kAapl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(host_.messages(), (Messages{"Subscribe AAPL"}));
  EXPECT_TRUE(host_.calls().empty());
  EXPECT_EQ(BrokerAsset(kAapl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(host_.messages().size(), 1u);
}

TEST_F(BrokerAssetTest, TwoTextsWithTheSameSymbolAreTwoAssets) {
  char other[] = "AAPL";
  BrokerAsset(kAapl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  BrokerAsset(other, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  BrokerAsset(kMsft, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(host_.messages(), (Messages{"Subscribe AAPL", "Subscribe AAPL", "Subscribe MSFT"}));
  // The list keeps the order of first sight and both entries for AAPL, as each address counts by
  // itself.
  EXPECT_EQ(context().symbolList, "AAPL,AAPL,MSFT");
}

TEST_F(BrokerAssetTest, QuoteGivesAskSpreadLotAmountAndNoRoll) {
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);
  EXPECT_DOUBLE_EQ(out.price, 101.5);
  EXPECT_DOUBLE_EQ(out.spread, 0.25);
  EXPECT_EQ(out.lotAmount, 1.0);
  EXPECT_EQ(out.rollLong, 0.0);
  EXPECT_EQ(out.rollShort, 0.0);
  // Only AAPL has been seen so far, so the request names it alone.
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").at(0).url, testing::kData + "/v2/stocks/quotes/latest?symbols=AAPL");
}

TEST_F(BrokerAssetTest, BasicPlanAsksOncePerWindowForEverySymbol) {
  settings().paidDataPlan = false;
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  Outputs a, m;
  poll(kAapl);  // first sight of both before the window under test
  poll(kMsft);
  // Both symbols are in the list now. Dropping the calls and stepping a full second on makes the
  // next poll open a fresh window, the only one counted below.
  host_.clearCalls();
  advance(1000);

  ASSERT_EQ(poll(kAapl, a), 1);
  advance(100);
  ASSERT_EQ(poll(kMsft, m), 1);
  advance(233);  // 333 ms after the refresh: still inside the window
  ASSERT_EQ(poll(kAapl), 1);
  EXPECT_EQ(multiQuoteCalls(), 1u);
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").at(0).url,
            testing::kData + "/v2/stocks/quotes/latest?symbols=AAPL,MSFT");
  EXPECT_DOUBLE_EQ(a.price, 101.5);
  EXPECT_DOUBLE_EQ(m.price, 300);
  EXPECT_DOUBLE_EQ(m.spread, 1);

  // The steps add up to 100 + 233 + 67 = 400 ms. Together with the poll at 333 ms this pins the
  // window's length between the two.
  advance(67);  // 400 ms after the refresh
  ASSERT_EQ(poll(kAapl), 1);
  EXPECT_EQ(multiQuoteCalls(), 2u);
}

// A host that follows more symbols than one request's URL holds.
class BrokerAssetManySymbolsTest : public BrokerAssetTest {
 protected:
  void SetUp() override {
    BrokerAssetTest::SetUp();
    // Adding 10000 and cutting the first digit pads the number: 7 becomes 10007 and then S0007.
    // The names run from S0000 to S1499, and joined by commas they take 1500 * 5 + 1499 = 8999
    // characters.
    for (int i = 0; i < 1500; ++i) names_.push_back("S" + std::to_string(10000 + i).substr(1));
    // Each answer prices its symbols with its own number, so a price tells which answer it is.
    host_.onCall("GET", "/v2/stocks/quotes/latest?symbols=", [this](const testing::HttpCall& call) {
      // Recorded before the body is built, so answers_.size() is already this answer's own number,
      // counted from 1, when it goes out as the ask price.
      answers_.push_back({testing::fakeNowMillis(), call.url});
      std::string members;
      // Skips the 8 characters of "symbols=" to reach the comma-separated list.
      std::stringstream list(call.url.substr(call.url.find("symbols=") + 8));
      for (std::string symbol; std::getline(list, symbol, ',');) {
        members += (members.empty() ? "\"" : ",\"") + symbol + "\":{\"ap\":" + std::to_string(answers_.size()) +
                   ",\"bp\":0.5}";
        // A later answer overwrites the number, so the map always points to the newest one for the
        // symbol.
        answeredBy_[symbol] = answers_.size();
      }
      return testing::HttpReply{"{\"quotes\":{" + members + "}}"};
    });
    // Without this the fake clock would stand still while the plugin waits for a window to pass,
    // and the wait would not end.
    host_.onProgress([] { testing::fakeNowMillis() += 1; });  // time passes while the plugin waits
    // Subscribes every name before the first price, so the whole list is known when it is split
    // into parts. The assets are known by name.data() from here on, so names_ must not grow or be
    // reordered afterwards.
    for (std::string& name : names_)
      BrokerAsset(name.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    // Taken away first, so that nothing in the base class's teardown still moves the clock.
    host_.onProgress(nullptr);
    BrokerAssetTest::TearDown();
  }
  // A price and spread only: the lot amount would ask for each asset.
  int pollPrice(std::string& name, Outputs& out) {
    return BrokerAsset(name.data(), &out.price, &out.spread, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
  }

  // One answered request for many symbols: the fake time in milliseconds at which it was answered,
  // and its full URL.
  struct Answer {
    std::int64_t at;
    std::string url;
  };
  std::vector<std::string> names_;
  // In order of arrival. The numbers handed out start at 1, so answer n sits at index n - 1.
  std::vector<Answer> answers_;
  std::map<std::string, std::size_t> answeredBy_;  // symbol to the number of its newest answer
};

TEST_F(BrokerAssetManySymbolsTest, BasicPlanRefreshesThePartsInTurnOneRequestPerWindow) {
  settings().paidDataPlan = false;
  const std::size_t parts = context().dataClient->latestPriceParts(context().symbolList).size();
  // The checks on age and turn below are built on this count, so the test stops here if the split
  // changes.
  ASSERT_EQ(parts, 3u);
  std::map<std::string, std::int64_t> answeredAt;
  // Four rounds over 1500 names, with at least 1 ms for each poll, cover 6000 ms or more, enough
  // for each part to come round several times.
  for (int round = 0; round < 4; ++round) {
    for (std::string& name : names_) {
      advance(1);
      Outputs out;
      ASSERT_EQ(pollPrice(name, out), 1) << name;
      // The price is the newest answer for the symbol, which is at most one turn old.
      ASSERT_EQ(out.price, answeredBy_.at(name)) << name;
      // The map holds numbers from 1, hence the - 1 for the index.
      const std::int64_t age = testing::fakeNowMillis() - answers_[answeredBy_.at(name) - 1].at;
      // With three parts the bound is four windows. Each counts 1 ms more than its length, because
      // the next request goes out only once the window has fully passed and the clock moves in
      // whole milliseconds.
      ASSERT_LE(age, static_cast<std::int64_t>(parts + 1) * (kRestPollWindow.count() + 1)) << name;
    }
  }
  // Equal counts mean that no other request was made at all. This works because pollPrice passes
  // no lot amount pointer, so no asset is looked up.
  EXPECT_EQ(callsTo("/quotes/latest?").size(), host_.calls().size()) << "no symbol was asked for alone";
  for (std::size_t i = 0; i < answers_.size(); ++i) {
    EXPECT_LE(answers_[i].url.size(), KavoryDataClient::kMaxUrlLength);
    if (i > 0) {
      EXPECT_GT(answers_[i].at - answers_[i - 1].at, kRestPollWindow.count()) << i;
    }
    // From the fourth answer on, each must repeat the URL of the one three before it: answer 3
    // that of answer 0, answer 4 that of answer 1.
    if (i >= parts) {
      EXPECT_EQ(answers_[i].url, answers_[i - parts].url) << "part " << i << " out of turn";
    }
  }
}

TEST_F(BrokerAssetManySymbolsTest, PaidPlanAsksForThePartOfTheAskedSymbolOnEveryCall) {
  // Goes to the last symbol, to the first and back. The return to S1499 must ask again, although
  // its part was answered two polls earlier.
  for (const std::size_t at : {std::size_t{1499}, std::size_t{0}, std::size_t{1499}}) {
    host_.clearCalls();
    Outputs out;
    ASSERT_EQ(pollPrice(names_[at], out), 1);
    ASSERT_EQ(callsTo("/quotes/latest?").size(), 1u);
    EXPECT_NE(callsTo("/quotes/latest?")[0].url.find(names_[at]), std::string::npos);
    // The answer's number is its price, so this shows that the value came from the request just
    // made and not from a kept answer.
    EXPECT_EQ(out.price, answers_.size());
  }
}

TEST_F(BrokerAssetManySymbolsTest, PaidPlanFirstPricesOfAllCostOneRequestPerPart) {
  std::set<std::string> parts;
  for (std::string& name : names_) {
    Outputs out;
    ASSERT_EQ(pollPrice(name, out), 1) << name;
    EXPECT_EQ(out.price, answeredBy_.at(name)) << name;
  }
  for (const Answer& answer : answers_) parts.insert(answer.url);
  EXPECT_GT(parts.size(), 1u);
  // The set drops repeated URLs. The same size as the full list therefore means that no part was
  // asked for twice while 1500 first prices were read.
  EXPECT_EQ(answers_.size(), parts.size()) << "one request per part";
  EXPECT_EQ(callsTo("/quotes/latest?").size(), host_.calls().size()) << "no symbol was asked for alone";
  // From then on each call asks for the part again.
  Outputs out;
  // S0000 has had its first price, so this poll is an ordinary one and costs a request of its own.
  ASSERT_EQ(pollPrice(names_[0], out), 1);
  EXPECT_EQ(answers_.size(), parts.size() + 1);
}

TEST_F(BrokerAssetManySymbolsTest, LotAmountsOfManySymbolsComeFromOneRequestForTheWholeList) {
  host_.reply("GET", "/v2/assets?",
              R"([{"symbol":"S0000","fractionable":true},{"symbol":"S1499"},{"symbol":"OTHER"}])");
  settings().fractionalLotAmount = 0.5;
  // S0000 is fractionable and gets 0.5, S1499 comes without the flag and gets 1, and S0007 falls
  // back to the fixture's single-asset rule, also 1. The second poll of S0000 is answered from
  // what is kept.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1499}, std::size_t{7}, std::size_t{0}}) {
    Outputs out;
    ASSERT_EQ(poll(names_[at].data(), out), 1);
    EXPECT_EQ(out.lotAmount, at == 0 ? 0.5 : 1.0) << at;
  }
  EXPECT_EQ(callsTo("/v2/assets?").size(), 1u);
  // S0007 is not in the list: asked for alone.
  EXPECT_EQ(callsTo("/v2/assets/").size(), 1u);
  EXPECT_EQ(callsTo("/v2/assets/").at(0).url, testing::kPaper + "/v2/assets/S0007");
  EXPECT_EQ(context().assets.count("OTHER"), 0u);  // only seen symbols are kept
}

TEST_F(BrokerAssetManySymbolsTest, HostGivingUpTheWaitForItsPartsWindowFailsThePoll) {
  settings().paidDataPlan = false;
  Outputs out;
  host_.clearMessages();
  ASSERT_EQ(pollPrice(names_[0], out), 1)
      << ::testing::PrintToString(host_.messages());  // the first part takes the window
  host_.clearMessages();
  // S1499 belongs to another part and has to wait for the next window. The progress function gives
  // up on its fifth call, about 5 ms into that wait.
  host_.abortProgressOnCall(5);
  EXPECT_EQ(pollPrice(names_[1499], out), 0);
  ASSERT_EQ(host_.messages().size(), 1u);
  // The message names the symbols of the part that was waited for, and that list starts with a
  // name from S1000 on.
  EXPECT_EQ(host_.messages()[0].rfind("Failed to get lastQuotes for S1", 0), 0u);
  EXPECT_NE(host_.messages()[0].find(" error: Brokerprogress returned zero. Aborting..."), std::string::npos);
  // Still the one answer from the first poll: the wait was broken off before a request went out.
  EXPECT_EQ(answers_.size(), 1u);
}

// The window is timed on the monotonic clock: a step of the wall clock either way neither
// reopens it nor holds it shut.
TEST_F(BrokerAssetTest, AWallClockStepLeavesTheWindowAlone) {
  settings().paidDataPlan = false;
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  poll(kAapl);
  // An hour back, then an hour on. The two steps of 100 ms stay inside the window, so the first
  // poll's request must remain the only one.
  for (const std::int64_t step : {-3'600'000, 3'600'000}) {
    testing::fakeWallStepMillis() = step;
    advance(100);
    poll(kAapl);
  }
  EXPECT_EQ(multiQuoteCalls(), 1u);
  advance(kRestPollWindow.count());
  poll(kAapl);
  EXPECT_EQ(multiQuoteCalls(), 2u);
}

TEST_F(BrokerAssetTest, PaidPlanAsksOnEveryCallButForAFirstPriceJustAnswered) {
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  // Both are subscribed before the first price so that AAPL's request names MSFT as well.
  for (char* asset : {kAapl, kMsft})
    BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  poll(kAapl);
  Outputs m;
  ASSERT_EQ(poll(kMsft, m), 1);
  EXPECT_DOUBLE_EQ(m.price, 300);
  EXPECT_EQ(multiQuoteCalls(), 1u);  // MSFT's first price came with AAPL's
  poll(kMsft);
  poll(kAapl);
  EXPECT_EQ(multiQuoteCalls(), 3u);  // every later one is asked for
}

TEST_F(BrokerAssetTest, PaidPlanFirstPriceFromAnAnswerOlderThanTheWindowIsAskedFor) {
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  for (char* asset : {kAapl, kMsft})
    BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  poll(kAapl);
  // One millisecond past the window, so the price that came for MSFT with AAPL's request is too
  // old to serve as its first.
  advance(kRestPollWindow.count() + 1);
  poll(kMsft);
  EXPECT_EQ(multiQuoteCalls(), 2u);
}

TEST_F(BrokerAssetTest, SymbolMissingFromTheMultiSymbolAnswerIsFetchedAlone) {
  // The request succeeds but has nothing for AAPL, which is not a failure: the symbol's own
  // request follows and supplies 10 and 10 - 9.5 = 0.5.
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{}})");
  host_.reply("GET", "/v2/stocks/AAPL/quotes/latest", R"({"symbol":"AAPL","quote":{"ap":10,"bp":9.5}})");
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);
  EXPECT_DOUBLE_EQ(out.price, 10);
  EXPECT_DOUBLE_EQ(out.spread, 0.5);
}

TEST_F(BrokerAssetTest, QuoteWithoutAskLeavesPriceAndSpread) {
  // An ask this small counts as none. The poll still answers 1 and leaves both outputs untouched,
  // so the host does not get a price near zero.
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"AAPL":{"ap":0.0000000001,"bp":5}}})");
  Outputs out;
  EXPECT_EQ(poll(kAapl, out), 1);
  EXPECT_EQ(out.price, -1);
  EXPECT_EQ(out.spread, -1);
  EXPECT_EQ(out.lotAmount, 1.0);  // the tail still runs
}

TEST_F(BrokerAssetTest, QuoteWithoutBidGivesThePriceButNoSpread) {
  // A spread as wide as the price would put the host's bid at 0.
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"AAPL":{"ap":101.5,"bp":0}}})");
  Outputs out;
  EXPECT_EQ(poll(kAapl, out), 1);
  EXPECT_DOUBLE_EQ(out.price, 101.5);
  // The spread is left unwritten here, where the asset list file writes 0.
  EXPECT_EQ(out.spread, -1);
}

TEST_F(BrokerAssetTest, TradesGivePriceWithoutSpread) {
  settings().priceType = 2;
  // Holds AAPL only, so MSFT's price has to come from the symbol's own trade request below.
  host_.reply("GET", "/v2/stocks/trades/latest", R"({"trades":{"AAPL":{"p":"99.5","s":10}}})");
  host_.reply("GET", "/v2/stocks/MSFT/trades/latest", R"({"symbol":"MSFT","trade":{"p":301}})");
  Outputs a, m;
  ASSERT_EQ(poll(kAapl, a), 1);
  ASSERT_EQ(poll(kMsft, m), 1);
  EXPECT_DOUBLE_EQ(a.price, 99.5);
  EXPECT_EQ(a.spread, -1);
  EXPECT_DOUBLE_EQ(m.price, 301);
  // The second request, made after MSFT was first seen, names both symbols; the first could only
  // name AAPL.
  EXPECT_EQ(callsTo("/v2/stocks/trades/latest").at(1).url,
            testing::kData + "/v2/stocks/trades/latest?symbols=AAPL,MSFT");
}

TEST_F(BrokerAssetTest, FailedPriceRequestsAreShownAndAnswerZero) {
  // With multiFails the request for many symbols fails itself. Without it that request succeeds
  // but is empty, and the fallback for the single symbol fails. The two paths show different
  // messages.
  struct Case {
    int priceType;
    bool multiFails;
    std::string message;
  };
  const std::string error = R"({"code":42210000,"message":"bad symbols"})";
  for (const Case& c : {Case{0, true, "Failed to get lastQuotes for AAPL error: bad symbols"},
                        Case{0, false, "Failed to get lastQuote AAPL error: bad symbols"},
                        Case{2, true, "Failed to get lastTrades for AAPL error: bad symbols"},
                        Case{2, false, "Failed to get lastTrade AAPL error: bad symbols"}}) {
    SCOPED_TRACE(c.message);
    host_.clearRules();
    settings().priceType = c.priceType;
    const char* multi = c.priceType == 2 ? "/v2/stocks/trades/latest" : "/v2/stocks/quotes/latest";
    const char* empty = c.priceType == 2 ? R"({"trades":{}})" : R"({"quotes":{}})";
    host_.reply("GET", multi, c.multiFails ? error : empty);
    host_.reply("GET", "/v2/stocks/AAPL/", error);
    // Overwrites the codes that the case before left in the kept answers, for quotes and trades
    // alike, so that the cases do not lean on one another.
    context().lastQuotes.code = context().lastTrades.code = 1;
    host_.clearMessages();
    Outputs out;
    EXPECT_EQ(poll(kAapl, out), 0);
    // Only the last message is compared, because the first case also shows the subscription.
    EXPECT_EQ(host_.messages().back(), c.message);
    EXPECT_EQ(out.price, -1);
    // A failed price ends the call before the lot amount, unlike a quote that merely has no ask.
    EXPECT_EQ(out.lotAmount, -1);
  }
}

TEST_F(BrokerAssetTest, FailedRefreshIsAskedAgainInsideTheWindow) {
  settings().paidDataPlan = false;
  // The replies are used up in order: a failed transfer first, then the quotes. The failure must
  // not take the window, or the poll 10 ms later would find it shut and have no price.
  host_.on("GET", "/v2/stocks/quotes/latest", {testing::HttpReply{"", -3}, testing::HttpReply{kQuotes}});
  EXPECT_EQ(poll(kAapl), 0);
  advance(10);
  EXPECT_EQ(poll(kAapl), 1);
  EXPECT_EQ(multiQuoteCalls(), 2u);
}

TEST_F(BrokerAssetTest, LotAmountFollowsTheFractionableFlagAndIsFetchedOnce) {
  settings().fractionalLotAmount = 0.1;
  // Drops the fixture's rule for all assets, so that the two rules below decide the flags.
  host_.clearRules();
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  host_.reply("GET", "/v2/assets/AAPL", R"({"symbol":"AAPL","fractionable":true})");
  host_.reply("GET", "/v2/assets/MSFT", R"({"symbol":"MSFT","fractionable":false})");
  Outputs a, m;
  poll(kAapl, a);
  poll(kAapl, a);
  poll(kMsft, m);
  EXPECT_DOUBLE_EQ(a.lotAmount, 0.1);
  EXPECT_EQ(m.lotAmount, 1.0);
  EXPECT_EQ(callsTo("/v2/assets/AAPL").size(), 1u);
}

TEST_F(BrokerAssetTest, FailedAssetRequestGivesOneLotSilently) {
  settings().fractionalLotAmount = 0.1;
  host_.clearRules();
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  // A missing asset answer does not fail the poll. The lot amount falls back to 1 and not to the
  // 0.1 of the settings, and nothing is shown to the host.
  host_.on("GET", "/v2/assets/AAPL", testing::HttpReply{"", -4});
  Outputs out;
  EXPECT_EQ(poll(kAapl, out), 1);
  EXPECT_EQ(out.lotAmount, 1.0);
  EXPECT_EQ(host_.messages(), (Messages{"Subscribe AAPL"}));
}

// Adds a fake stream in place of a real connection. It notes each call in streamLog_, so the tests
// can check which calls were made and in which order.
class StreamPriceTest : public BrokerAssetTest {
 protected:
  // The context owns the stream, so the reference is dead once context().stream is reset.
  testing::FakeStream& installStream(StreamState state = StreamState::Authenticated) {
    return testing::installFakeStream(streamLog_, state);
  }
  testing::FakeStream::Log streamLog_;
};

TEST_F(StreamPriceTest, FirstSightSubscribesSeedsAndReadsTheStream) {
  testing::FakeStream& stream = installStream();
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"AAPL":{"ap":50,"bp":49}}})");
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);
  // The order matters: the symbol is subscribed, the REST quote is put into the stream's store as
  // a seed, and the price is then read from that store.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "storeQuote AAPL"}));
  EXPECT_DOUBLE_EQ(out.price, 50);
  EXPECT_DOUBLE_EQ(out.spread, 1);
  ASSERT_EQ(multiQuoteCalls(), 1u);  // the seed
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").at(0).url, testing::kData + "/v2/stocks/quotes/latest?symbols=AAPL");
  host_.clearCalls();

  // The first value is the ask and the third the bid, so this quote has a bid of 48 and no ask.
  stream.quotes["AAPL"] = Quote{0, 0, 48, 0, 0, ""};  // the stream's newest quote has no ask
  // Back to -1, since the values of the first poll would hide that nothing was written.
  out = {};
  EXPECT_EQ(poll(kAapl, out), 1);
  EXPECT_EQ(out.price, -1);
  EXPECT_EQ(multiQuoteCalls(), 0u);  // no REST fallback for a stream quote
}

TEST_F(StreamPriceTest, SeedsOfSymbolsSubscribedTogetherComeFromOneRequestAtTheFirstPriceRead) {
  installStream();
  char spy[] = "SPY";
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);  // AAPL and MSFT; SPY is left out
  for (char* asset : {kAapl, kMsft, spy})
    BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(host_.calls().empty()) << "no request while subscribing";
  Outputs m, a;
  // MSFT alone is polled, yet the one seed request names all three subscribed symbols, and each
  // quote it brings is stored.
  ASSERT_EQ(poll(kMsft, m), 1);
  ASSERT_EQ(multiQuoteCalls(), 1u);
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").at(0).url,
            testing::kData + "/v2/stocks/quotes/latest?symbols=AAPL,MSFT,SPY");
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "subscribe MSFT", "subscribe SPY",
                                                         "storeQuote AAPL", "storeQuote MSFT"}));
  EXPECT_DOUBLE_EQ(m.price, 300);
  ASSERT_EQ(poll(kAapl, a), 1);  // from its seed in the stream's store
  EXPECT_DOUBLE_EQ(a.price, 101.5);
  EXPECT_EQ(multiQuoteCalls(), 1u);
}

TEST_F(StreamPriceTest, FailedSeedRequestIsIgnoredAndNotMadeAgain) {
  installStream();
  // The first reply serves the seed and fails; the second serves the price request of the same
  // poll. That makes two requests in all, and no storeQuote event.
  host_.on("GET", "/v2/stocks/quotes/latest", std::vector<testing::HttpReply>{{"", -4}, {kQuotes}});
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);  // the seed failed: the price comes from REST
  EXPECT_DOUBLE_EQ(out.price, 101.5);
  EXPECT_EQ(host_.messages(), (Messages{"Subscribe AAPL"}));
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL"}));
  EXPECT_EQ(multiQuoteCalls(), 2u);
}

TEST_F(StreamPriceTest, BasicPlanSubscribesWithoutSeedingAndTakesFirstPricesFromTheMultiSymbolAnswer) {
  settings().paidDataPlan = false;
  testing::FakeStream& stream = installStream();
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  for (char* asset : {kAapl, kMsft})
    BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // There is no storeQuote event: on the basic plan the stream gets no seeds, and the first prices
  // come from the shared REST answer.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "subscribe MSFT"}));
  Outputs a, m;
  ASSERT_EQ(poll(kAapl, a), 1);
  ASSERT_EQ(poll(kMsft, m), 1);
  EXPECT_DOUBLE_EQ(a.price, 101.5);
  EXPECT_DOUBLE_EQ(m.price, 300);
  // The asset requests for the lot amounts are taken off, which leaves the price requests.
  EXPECT_EQ(host_.calls().size() - callsTo("/v2/assets/").size(), 1u);  // one request for both

  stream.quotes["AAPL"] = Quote{102, 0, 101, 0, 0, ""};  // the stream's own from then on
  ASSERT_EQ(poll(kAapl, a), 1);
  EXPECT_DOUBLE_EQ(a.price, 102);
}

TEST_F(StreamPriceTest, TradeSeedingAndTradePriceWithoutSpread) {
  settings().priceType = 2;
  installStream();
  host_.reply("GET", "/v2/stocks/trades/latest", R"({"trades":{"AAPL":{"p":77}}})");
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);
  // The same path as for quotes, but the seed is stored as a trade. A trade has no bid, so the
  // spread stays unwritten.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "storeTrade AAPL"}));
  EXPECT_DOUBLE_EQ(out.price, 77);
  EXPECT_EQ(out.spread, -1);
}

TEST_F(StreamPriceTest, TradeWithoutPriceLeavesThePriceFromEverySource) {
  // A trade whose price is absent or unreadable must not reach the host as a price of 0.
  settings().priceType = 2;
  // The three replies queued below are taken in order. The first becomes the seed in the stream,
  // the second answers the shared request once the stream is gone, and the third is empty, so the
  // symbol's own trade is asked for.
  testing::FakeStream& stream = installStream();
  host_.reply("GET", "/v2/stocks/AAPL/trades/latest", R"({"symbol":"AAPL","trade":{"p":"nan","s":5}})");
  host_.on(
      "GET", "/v2/stocks/trades/latest",
      std::vector<testing::HttpReply>{
          {R"({"trades":{"AAPL":{"p":"nan","s":5}}})"}, {R"({"trades":{"AAPL":{"s":10}}})"}, {R"({"trades":{}})"}});
  struct Case {
    const char* source;
    std::size_t singleCalls;  // requests for the symbol alone so far: the last case's
  };
  for (const Case& c : {Case{"stream, seeded from the multi-symbol answer", 0}, Case{"multi-symbol answer", 0},
                        Case{"symbol's own trade", 1}}) {
    SCOPED_TRACE(c.source);
    Outputs out;
    EXPECT_EQ(poll(kAapl, out), 1);
    EXPECT_EQ(out.price, -1);
    EXPECT_EQ(out.lotAmount, 1.0);  // the tail still runs
    EXPECT_EQ(callsTo("/v2/stocks/AAPL/trades/latest").size(), c.singleCalls);
    // True for the first case only. The trade was stored although its price cannot be read, so the
    // untouched output shows that the check is made on reading.
    if (context().stream) {
      ASSERT_EQ(stream.trades.count("AAPL"), 1u);
      context().stream.reset();  // from here on REST
    }
  }
}

TEST_F(StreamPriceTest, ARefusedSubscriptionCostsThatSymbolAloneAndIsAskedForAgainLater) {
  static char ibm[] = "IBM";
  testing::FakeStream& stream = installStream();
  // The fake stream turns down a subscription for the symbols in this set until it is emptied.
  stream.refused.insert("AAPL");
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  host_.reply("GET", "/v2/stocks/MSFT/quotes/latest", R"({"symbol":"MSFT","quote":{"ap":300,"bp":299}})");
  host_.reply("GET", "/v2/stocks/IBM/quotes/latest", R"({"symbol":"IBM","quote":{"ap":180,"bp":179}})");
  // Returns -1 when the poll wrote no price, so a comparison with a real price also catches an
  // untouched output.
  const auto priceOf = [&](char* asset) {
    Outputs out;
    EXPECT_EQ(poll(asset, out), 1) << asset;
    return out.price;
  };
  host_.reply("GET", "/v2/stocks/AAPL/quotes/latest", R"({"symbol":"AAPL","quote":{"ap":50,"bp":49}})");
  EXPECT_DOUBLE_EQ(priceOf(kAapl), 101.5);  // REST
  // Withdrawn, so that the proxy sends the next try on instead of taking it as in place.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "unsubscribe AAPL"}));
  EXPECT_EQ(
      host_.messages(),
      (Messages{"Subscribe AAPL", "Failed to subscribe AAPL from Websocket. Price will be polled from REST API."}));
  // The two symbols after it subscribe and stream.
  priceOf(kMsft);
  priceOf(ibm);
  stream.quotes["MSFT"] = Quote{310, 1, 309, 1, 0, ""};
  stream.quotes["IBM"] = Quote{190, 1, 189, 1, 0, ""};
  EXPECT_DOUBLE_EQ(priceOf(kMsft), 310);
  EXPECT_DOUBLE_EQ(priceOf(ibm), 190);
  // One refused symbol must not cost the others their stream, so the same object is still in
  // place.
  ASSERT_EQ(context().stream.get(), &stream);

  // Asked for again after a minute, then after two more, then it streams.
  const struct {
    std::int64_t after;
    bool asked;
  } tries[] = {{59999, false}, {1, true}, {60000, false}, {60000, true}};
  // The first wait is 60000 ms: nothing at 59999, a try 1 ms later. The wait then doubles to
  // 120000 ms, so the third step, halfway through, sees no try and the fourth does.
  for (const auto& t : tries) {
    advance(t.after);
    streamLog_.events.clear();
    EXPECT_DOUBLE_EQ(priceOf(kAapl), 101.5);
    const std::vector<std::string> asked = {"subscribe AAPL force", "unsubscribe AAPL"};
    EXPECT_EQ(streamLog_.events, t.asked ? asked : std::vector<std::string>{}) << "after " << t.after;
  }
  stream.refused.clear();
  // The wait has doubled again to four minutes, and this time the stream accepts. The REST quote
  // is changed to 50 so that the seed can be told from the earlier 101.5.
  advance(4 * 60000);
  streamLog_.events.clear();
  host_.clearRules();
  host_.reply("GET", "/v2/stocks/quotes/latest?symbols=AAPL", R"({"quotes":{"AAPL":{"ap":50,"bp":49}}})");
  EXPECT_DOUBLE_EQ(priceOf(kAapl), 50);  // the seed, now in the stream's store
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL force", "storeQuote AAPL"}));
  // Far longer than the waits before, so a retry still pending would show up as an event here.
  advance(16 * 60000);
  streamLog_.events.clear();
  poll(kAapl);
  EXPECT_TRUE(streamLog_.events.empty());  // streaming: never asked for again
  EXPECT_EQ(host_.messages().size(), 4u);  // the three first sights and one refusal: retries go to the log
}

TEST_F(StreamPriceTest, ANewLoginOpensTheStreamAndAsksForARefusedSymbolAtOnce) {
  testing::FakeStream& stream = installStream();
  stream.refused.insert("AAPL");
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  host_.reply("GET", "/v2/stocks/AAPL/quotes/latest", R"({"symbol":"AAPL","quote":{"ap":50,"bp":49}})");
  poll(kAapl);
  stream.refused.clear();
  streamLog_.events.clear();
  host_.clearRules();
  // The login asks for the orders and the account, and the rules were just cleared, so both need
  // an answer again.
  host_.reply("GET", "/v2/orders?status=all", "[]");
  host_.reply("GET", "/v2/account", testing::kAccountReply);
  host_.reply("GET", "/v2/stocks/quotes/latest?symbols=AAPL", R"({"quotes":{"AAPL":{"ap":50,"bp":49}}})");
  char account[1024];
  ASSERT_EQ(BrokerLogin(key_.c_str(), "SECRET", "Demo", account), 1);
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"open"}));
  streamLog_.events.clear();
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);  // no minute's wait after a login
  // The subscription goes out without "force", like one at first sight, which shows that the login
  // has put aside both the refusal and its waiting time.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "storeQuote AAPL"}));
  EXPECT_DOUBLE_EQ(out.price, 50);
}

TEST_F(StreamPriceTest, AStreamThatClosedWhileSubscribingIsKeptToReopen) {
  // It reopens on a later price read and asks for the symbol again then; given up, it would
  // leave the session on REST.
  installStream().closesWhileSubscribing.insert("AAPL");
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);
  EXPECT_DOUBLE_EQ(out.price, 101.5);
  ASSERT_TRUE(context().stream);
  EXPECT_EQ(context().stream->state(), StreamState::Closed);
  // No "unsubscribe" appears, unlike after a refusal: the stream was closed and did not turn the
  // symbol down, so it is only asked to reopen.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"subscribe AAPL", "reopen"}));
}

TEST_F(StreamPriceTest, AssetSeenBeforeAuthenticationIsNotSubscribedLater) {
  testing::FakeStream& stream = installStream(StreamState::Opening);
  host_.reply("GET", "/v2/stocks/quotes/latest", kQuotes);
  Outputs out;
  ASSERT_EQ(poll(kAapl, out), 1);
  EXPECT_DOUBLE_EQ(out.price, 101.5);  // from REST while the stream is not authenticated
  // Subscribing belongs to the first sight of an asset. That passed while the stream was still
  // opening, so later polls do not make up for it.
  stream.moveTo(StreamState::Authenticated);
  poll(kAapl);
  EXPECT_TRUE(streamLog_.events.empty());
}

TEST_F(StreamPriceTest, SymbolAlreadyOnTheStreamIsNotSubscribedAgain) {
  testing::FakeStream& stream = installStream();
  // Puts the symbol on the stream directly; the event this leaves is cleared so that only
  // BrokerAsset's own calls would count.
  stream.subscribe("AAPL", false);
  streamLog_.events.clear();
  BrokerAsset(kAapl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(streamLog_.events.empty());
  EXPECT_EQ(host_.messages(), (Messages{"Subscribe AAPL"}));
}

TEST_F(StreamPriceTest, StatusTellsWhereEachPriceCameFromAndHowOldItIs) {
  static char ibm[] = "IBM";
  // Seen before there is a stream, so none of the three is subscribed by this. AAPL is then put on
  // the stream by hand, MSFT is left to REST, and IBM is never polled, which gives "none".
  for (char* asset : {kAapl, kMsft, ibm})
    BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  testing::FakeStream& stream = installStream();
  stream.subscribe("AAPL", false);
  // Fixed because the REST quote below carries a literal time: 17:27:38 minus 17:27:30 is the 8s
  // in the status line.
  testing::fakeNowMillis() = 1718904458000;  // 2024-06-20T17:27:38Z, whatever tests before moved it to
  // The quote's time counts in seconds and the fake clock in milliseconds.
  const std::int64_t now = testing::fakeNowMillis() / 1000;
  stream.quotes["AAPL"] = Quote{50, 1, 49, 1, now - 3, ""};
  host_.reply("GET", "/v2/stocks/quotes/latest",
              R"({"quotes":{"MSFT":{"ap":300,"bp":299,"t":"2024-06-20T17:27:30Z"}}})");
  ASSERT_EQ(poll(kAapl), 1);
  ASSERT_EQ(poll(kMsft), 1);

  char buffer[kStatusTextSize];
  const std::string version = std::string("version=") + kKavoryVersion;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string line;
  };
  // The cases build on each other and must keep this order. The last one resets the stream, after
  // which the reference used by the two before it would be dead. AAPL keeps its source and unknown
  // age even then, because the status tells where the last price came from.
  const Case cases[] = {
      {"stream and REST", [] {},
       version + " stream=authenticated subscribed=AAPL prices=[AAPL stream 3s, MSFT rest 8s, IBM none]"},
      {"a price from the future is not negative",
       [&] {
         stream.quotes["AAPL"].time = now + 5;
         // The status reports the price last read, so a changed quote shows only after another
         // poll. A time 5 seconds ahead is shown as 0s.
         poll(kAapl);
       },
       version + " stream=authenticated subscribed=AAPL prices=[AAPL stream 0s, MSFT rest 8s, IBM none]"},
      {"without its own time",
       [&] {
         stream.quotes["AAPL"].time = 0;
         poll(kAapl);
       },
       version + " stream=authenticated subscribed=AAPL prices=[AAPL stream ?, MSFT rest 8s, IBM none]"},
      {"no stream", [] { context().stream.reset(); },
       version + " stream=off subscribed=none prices=[AAPL stream ?, MSFT rest 8s, IBM none]"},
  };
  for (const Case& c : cases) {
    c.change();
    const double length = BrokerCommand(2009, reinterpret_cast<std::uintptr_t>(buffer));
    EXPECT_EQ(std::string(buffer), c.line) << c.what;
    // The command answers with the length of the text it wrote.
    EXPECT_EQ(length, c.line.size()) << c.what;
  }
  EXPECT_EQ(BrokerCommand(2009, 0), 0) << "no buffer, nothing written";
}

}  // namespace
}  // namespace kavory
