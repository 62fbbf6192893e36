/*
 * Drives BrokerBuy2 against a fake brokerage and checks both ends of it: the JSON that goes out in
 * the POST, and the trade id, price and fill that come back to the host. A test scripts the POST
 * reply and, for an order left waiting, the GET status replies and the DELETE, then reads back the
 * calls and messages that host_ recorded. Time is the fixture's fake clock, moved by the plugin's
 * pauses and by some of the scripted replies, so a 30 s wait passes at once. Lot amount and time
 * in force live in the shared context and have to be set before the order they are meant for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/core/order_entry.h"
#include "plugin/rest/order.h"
#include "tests/plugin/core/order_replies.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

using testing::bodyMember;
using testing::echoOrder;
using testing::OrderFields;

// An array rather than a pointer to a literal, so it converts to char* as well as to const char*.
char kAapl[] = "AAPL";

// Starts each test logged in to the paper account with the login's own calls and messages cleared,
// so a test can count requests from zero.
class BrokerBuyTest : public testing::TradingTest {
 protected:
  void SetUp() override {
    // Has to come first: it installs the fake host and the account reply that the login reads.
    TradingTest::SetUp();
    loginPaper();
  }

  std::vector<testing::HttpCall> submissions() const { return host_.callsWith("POST"); }
  // Takes the trade id out of the nth recorded submission. With fewer submissions at() throws,
  // which fails the test instead of reading past the end.
  int tradeIdSent(std::size_t n = 0) const {
    return tradeIdOf(bodyMember(submissions().at(n).body, "client_order_id"));
  }
  // Each status request takes `step` ms of the plugin's clock.
  void statusReplies(std::vector<OrderFields> replies, std::int64_t step = 0) {
    // The counter is shared, not captured by value: the handler may be copied, its call operator
    // is const, and it outlives this function.
    auto next = std::make_shared<std::size_t>(0);
    host_.onCall("GET", "/v2/orders/o1", [replies, next, step](const testing::HttpCall&) {
      // The clock moves before the answer is made, so the order's state is seen at the end of the
      // request: with a step of 10000 the third read is answered 30 s or more into the wait.
      testing::fakeNowMillis() += step;
      // Once the list is used up its last reply repeats. The list needs at least one entry, since
      // size() - 1 wraps around for an empty one.
      const OrderFields& o = replies[std::min(*next, replies.size() - 1)];
      ++*next;
      return testing::HttpReply{testing::orderJson(o)};
    });
  }
};

TEST_F(BrokerBuyTest, MarketOrderFilledOnSubmission) {
  host_.onCall("POST", "/v2/orders",
               echoOrder({.status = "filled", .qty = 5, .filledQty = 5, .filledAvgPrice = 101.5}));
  double price = 0;
  int fill = -1;
  // The 2.5 leaves no trace in the request: the body compared below has neither a price nor a
  // second order in it.
  const int tradeId = BrokerBuy2(kAapl, 5, 2.5, 0, &price, &fill);
  ASSERT_GT(tradeId, 0);
  EXPECT_EQ(tradeId, tradeIdSent());
  EXPECT_DOUBLE_EQ(price, 101.5);
  EXPECT_EQ(fill, 5);
  ASSERT_EQ(host_.calls().size(), 1u);  // no second request
  const auto sent = submissions().at(0);
  EXPECT_EQ(sent.url, testing::kPaper + "/v2/orders");
  // Compared as one string, so the order of the members counts too. The "fok" is the time in force
  // the fixture resets the context to.
  EXPECT_EQ(sent.body, R"({"symbol":"AAPL","qty":5,"side":"buy","type":"market","time_in_force":"fok",)"
                       R"("client_order_id":"VELTO_)" +
                           std::to_string(tradeId) + R"("})");
  EXPECT_EQ(context().trades.at(tradeId).opening.status, "filled");
}

TEST_F(BrokerBuyTest, LotAmountAppliesToOneMarketOrderOnly) {
  host_.onCall("POST", "/v2/orders", echoOrder({.status = "filled", .filledQty = 5, .filledAvgPrice = 10}));
  const double half = 0.5;
  context().timeInForce = TimeInForce::day;
  // The command gets the address of the double as an integer, so the variable has to be alive
  // during the call. 10 lots of 0.5 then make the 5 shares expected below.
  BrokerCommand(139, reinterpret_cast<uintptr_t>(&half));
  int fill = 0;
  ASSERT_GT(BrokerBuy2(kAapl, 10, 0, 0, nullptr, &fill), 0);
  // bodyMember finds quoted values only, so an empty result means that qty went out without
  // quotes.
  EXPECT_EQ(bodyMember(submissions().at(0).body, "qty"), "");  // whole: a JSON integer
  EXPECT_NE(submissions().at(0).body.find(R"("qty":5,)"), std::string::npos);
  EXPECT_EQ(fill, 10);  // 5 shares are 10 lots of 0.5
  // The first order used up the 0.5, so the same 10 lots are now 10 shares at the configured lot
  // amount of 1.
  ASSERT_GT(BrokerBuy2(kAapl, 10, 0, 0, nullptr, &fill), 0);
  EXPECT_NE(submissions().at(1).body.find(R"("qty":10,)"), std::string::npos);
}

TEST_F(BrokerBuyTest, WholeNumberOfSharesFromFractionalLotsIsAWholeQuantity) {
  struct Case {
    double lotAmount;
    int lots;
    const char* qty;
  };
  // 0.07 x 100 is 7.000000000000001 and 0.57 x 100 is 56.99999999999999 in binary floating
  // point; both are whole numbers of shares, which fill-or-kill may trade.
  for (const Case& c : {Case{0.07, 100, R"("qty":7,)"}, Case{0.57, 100, R"("qty":57,)"}}) {
    SCOPED_TRACE(c.lotAmount);
    host_.clearCalls();
    host_.clearRules();
    host_.onCall("POST", "/v2/orders", echoOrder({.status = "filled", .filledQty = 1, .filledAvgPrice = 10}));
    // Set anew for each case because an order uses it up. Time in force stays fok, under which a
    // quantity with a stray fraction would be refused.
    context().nextOrderLotAmount = c.lotAmount;
    EXPECT_GT(BrokerBuy2(kAapl, c.lots, 0, 0, nullptr, nullptr), 0);
    ASSERT_EQ(submissions().size(), 1u);
    // The comma in the expected text marks the end of the number: 7.000000000000001 would not
    // match "qty":7, here.
    EXPECT_NE(submissions().at(0).body.find(c.qty), std::string::npos) << submissions().at(0).body;
  }
}

TEST_F(BrokerBuyTest, LimitOrderIsSizedAndCountedInTheLotsOfAMarketOrder) {
  // 10 lots of 0.5 are 5 shares at a limit as at the market, and their fill is 10 lots; a
  // limit order that comes to a fraction of a share is refused, never sent in whole shares.
  host_.onCall("POST", "/v2/orders",
               echoOrder({.status = "filled", .type = "limit", .filledQty = 5, .filledAvgPrice = 100}));
  context().nextOrderLotAmount = 0.5;
  int fill = 0;
  const int tradeId = BrokerBuy2(kAapl, 10, 0, 100, nullptr, &fill);
  ASSERT_GT(tradeId, 0);
  EXPECT_NE(submissions().at(0).body.find(R"("qty":5,)"), std::string::npos);
  EXPECT_EQ(fill, 10);
  // The trade keeps the lot amount it was opened with: the 0.5 is used up by now, yet 5 shares
  // still count as 10 lots.
  EXPECT_EQ(BrokerTrade(tradeId, nullptr, nullptr, nullptr, nullptr), 10);

  // 100 lots of 0.001 are 0.1 share. Time in force is set to day so that the limit price is the
  // only ground left for the refusal.
  context().nextOrderLotAmount = 0.001;
  context().timeInForce = TimeInForce::day;
  EXPECT_EQ(BrokerBuy2(kAapl, 100, 0, 100, nullptr, &fill), 0);
  EXPECT_EQ(host_.messages().back(), "Fractional qty only for Market and Day order type");
  EXPECT_EQ(submissions().size(), 1u);
}

TEST_F(BrokerBuyTest, WithoutAOneShotLotAmountAnOrderIsSizedInItsAssetsLots) {
  struct Case {
    bool fractionable;
    const char* qty;
    int lots;  // what 1 share filled is for the host
  };
  // With a configured amount other than 1 the size depends on the asset: 10 lots are 10 x 0.1 = 1
  // share if it is fractionable, else 10 shares. At the fixture's 1.0 a market order goes out
  // without an asset request, as the first test shows.
  settings().fractionalLotAmount = 0.1;
  for (const Case& c : {Case{true, R"("qty":1,)", 10}, Case{false, R"("qty":10,)", 1}}) {
    SCOPED_TRACE(c.fractionable);
    host_.clearRules();
    host_.clearCalls();
    // An asset kept from the case before would hide this case's fractionable flag.
    context().assets.clear();
    host_.reply("GET", "/v2/assets/AAPL",
                std::string(R"({"symbol":"AAPL","fractionable":)") + (c.fractionable ? "true" : "false") + "}");
    host_.onCall("POST", "/v2/orders", echoOrder({.status = "filled", .filledQty = 1, .filledAvgPrice = 10}));
    int fill = -1;
    const int tradeId = BrokerBuy2(kAapl, 10, 0, 0, nullptr, &fill);
    ASSERT_GT(tradeId, 0);
    EXPECT_NE(submissions().at(0).body.find(c.qty), std::string::npos) << submissions().at(0).body;
    EXPECT_EQ(fill, c.lots);
    EXPECT_EQ(BrokerTrade(tradeId, nullptr, nullptr, nullptr, nullptr), c.lots);
  }

  host_.clearRules();
  host_.clearCalls();
  context().assets.clear();
  // Without the asset the lot size is unknown, so the order is refused before anything is
  // submitted.
  host_.reply("GET", "/v2/assets/AAPL", R"({"code":50010000,"message":"down"})");
  EXPECT_EQ(BrokerBuy2(kAapl, 10, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "Failed to get asset AAPL error: down");
  EXPECT_TRUE(submissions().empty());
}

TEST_F(BrokerBuyTest, StatusReadsArePacedWithGrowingPauses) {
  // An order that takes 1.5 s to fill is read a handful of times, not as fast as the requests go.
  host_.onCall("POST", "/v2/orders", echoOrder({}));
  const std::int64_t submitted = testing::fakeNowMillis();
  host_.onCall("GET", "/v2/orders/o1", [submitted](const testing::HttpCall&) {
    // The fill depends on the time passed and not on the number of reads. Only the plugin's own
    // pauses move the clock here, so a loop without pauses would never see the order filled.
    const bool filled = testing::fakeNowMillis() - submitted >= 1500;
    return testing::HttpReply{
        testing::orderJson(filled ? OrderFields{.status = "filled", .filledQty = 1, .filledAvgPrice = 10}
                                  : OrderFields{.status = "accepted"})};
  });
  int fill = -1;
  EXPECT_GT(BrokerBuy2(kAapl, 1, 0, 0, nullptr, &fill), 0);
  EXPECT_EQ(fill, 1);
  // The two bounds hold the pacing from both sides: short fixed pauses would need more than 7
  // reads for 1.5 s, and overlong ones fewer than 4.
  EXPECT_LE(callsTo("/v2/orders/o1").size(), 7u);
  EXPECT_GE(callsTo("/v2/orders/o1").size(), 4u);
}

TEST_F(BrokerBuyTest, FractionalQuantityNeedsADayMarketOrder) {
  host_.onCall("POST", "/v2/orders", echoOrder({.status = "filled", .filledQty = 2.5, .filledAvgPrice = 10}));
  settings().fractionalLotAmount = 0.1;
  context().nextOrderLotAmount = 0.5;
  // 5 lots of 0.5 are 2.5 shares.
  EXPECT_EQ(BrokerBuy2(kAapl, 5, 0, 0, nullptr, nullptr), 0);  // fill-or-kill by default
  EXPECT_EQ(host_.messages().back(), "Fractional qty only for Market and Day order type");
  EXPECT_TRUE(submissions().empty());
  // A refused order uses up the lot amount as well, which is why it is set again before the second
  // try.
  EXPECT_FALSE(context().nextOrderLotAmount);

  context().timeInForce = TimeInForce::day;
  context().nextOrderLotAmount = 0.5;
  EXPECT_GT(BrokerBuy2(kAapl, 5, 0, 0, nullptr, nullptr), 0);
  // A fractional quantity is sent as a quoted string, a whole one as a bare integer.
  EXPECT_EQ(bodyMember(submissions().at(0).body, "qty"), "2.5");
}

TEST_F(BrokerBuyTest, FractionalQuantityIsSentWithTheDecimalsOfTheLotAmountItWasCountedIn) {
  // The configured lot amount is not the one the order was counted in: at its default of 1 it
  // has no decimals, and 2.5 shares went out as 2.
  struct Case {
    double configured, lotAmount;
    int lots;
    const char* qty;
  };
  // In the last case 1234 lots of 0.001 are 1.234 shares: three decimals, where the configured 0.1
  // has one. In the third, 5 lots of 0.25 are 1.25, two decimals against the one of 0.5.
  for (const Case& c : {Case{1.0, 0.5, 5, "2.5"}, Case{1.0, 0.5, 1, "0.5"}, Case{0.5, 0.25, 5, "1.25"},
                        Case{0.1, 0.001, 1234, "1.234"}}) {
    SCOPED_TRACE(c.qty);
    host_.clearCalls();
    host_.clearRules();
    host_.onCall("POST", "/v2/orders", echoOrder({.status = "filled", .filledQty = 1, .filledAvgPrice = 10}));
    settings().fractionalLotAmount = c.configured;
    context().timeInForce = TimeInForce::day;
    context().nextOrderLotAmount = c.lotAmount;
    EXPECT_GT(BrokerBuy2(kAapl, c.lots, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(bodyMember(submissions().at(0).body, "qty"), c.qty);
  }
}

TEST_F(BrokerBuyTest, LimitOrderThatRestsIsAcceptedAtOnce) {
  host_.onCall("POST", "/v2/orders", echoOrder({.status = "new", .side = "sell", .type = "limit", .qty = 3}));
  context().timeInForce = TimeInForce::gtc;
  double price = -1;
  int fill = -1;
  // A negative count sells: -3 goes out as side "sell" with qty 3.
  const int tradeId = BrokerBuy2(kAapl, -3, 0, 101.25, &price, &fill);
  EXPECT_EQ(tradeId, tradeIdSent());
  EXPECT_EQ(fill, 0);
  // With nothing filled the fill is set to 0, but the price variable is left as the caller had it.
  EXPECT_EQ(price, -1);
  // The reply "new" is enough for a resting gtc limit order: no status read follows.
  EXPECT_EQ(host_.calls().size(), 1u);
  EXPECT_EQ(submissions().at(0).body,
            R"({"symbol":"AAPL","qty":3,"side":"sell","type":"limit","time_in_force":"gtc","limit_price":"101.250000",)"
            R"("client_order_id":"VELTO_)" +
                std::to_string(tradeId) + R"("})");
}

TEST_F(BrokerBuyTest, WaitEndsAtAPartialFill) {
  host_.onCall("POST", "/v2/orders", echoOrder({.qty = 100}));
  statusReplies({{.status = "accepted", .qty = 100},
                 {.status = "partially_filled", .qty = 100, .filledQty = 40, .filledAvgPrice = 12.5}});
  settings().logLevel = DEBUG;
  settings().logType = logtype::kOrder;
  // The login in SetUp ran with log level 0; this one runs with the log settings made above.
  loginPaper();
  double price = 0;
  int fill = -1;
  const int tradeId = BrokerBuy2(kAapl, 100, 0, 0, &price, &fill);
  EXPECT_EQ(tradeId, tradeIdSent());
  EXPECT_EQ(fill, 40);
  EXPECT_DOUBLE_EQ(price, 12.5);
  EXPECT_EQ(callsTo("/v2/orders/o1").size(), 2u);
  EXPECT_EQ(context().trades.at(tradeId).opening.status, "partially_filled");
  const auto written = lines(logFiles().at(0));
  // The submission's reply and the first read both say "accepted", and the log has one line for
  // the two.
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const std::string& l) { return l.find("Order status: accepted") != std::string::npos; }),
            1);
}

TEST_F(BrokerBuyTest, WaitEndsWhenTheOrderEnds) {
  for (const char* final : {"filled", "canceled", "expired"}) {
    SCOPED_TRACE(final);
    host_.clearRules();
    host_.onCall("POST", "/v2/orders", echoOrder({}));
    statusReplies({{.status = "accepted"}, {.status = final}});
    // An order that ended without a fill still returns its trade id, for "canceled" and "expired"
    // too.
    EXPECT_GT(BrokerBuy2(kAapl, 1, 0, 0, nullptr, nullptr), 0);
    // The recorded calls are not cleared between the cases, so this covers the earlier ones as
    // well.
    EXPECT_TRUE(host_.callsWith("DELETE").empty());
  }
}

TEST_F(BrokerBuyTest, FailedStatusRequestReturnsTheTradeId) {
  host_.onCall("POST", "/v2/orders", echoOrder({}));
  host_.on("GET", "/v2/orders/o1", testing::HttpReply{"", -3});
  int fill = -1;
  const int tradeId = BrokerBuy2(kAapl, 1, 0, 0, nullptr, &fill);
  // The brokerage has already taken the order when the read fails, so the host must get the id to
  // follow it; the fill is reported as 0.
  EXPECT_EQ(tradeId, tradeIdSent());
  EXPECT_EQ(fill, 0);
}

TEST_F(BrokerBuyTest, OrderStillWaitingAfterThirtySecondsIsCanceled) {
  struct Case {
    TimeInForce tif;
    int expected;
  };
  // The same wait ends in different return values: 0 for ioc, -2 for gtc and day.
  for (const Case& c : {Case{TimeInForce::gtc, -2}, Case{TimeInForce::ioc, 0}, Case{TimeInForce::day, -2}}) {
    host_.clearRules();
    host_.clearCalls();
    host_.onCall("POST", "/v2/orders", echoOrder({}));
    statusReplies({{.status = "accepted"}}, 10000);
    host_.reply("DELETE", "/v2/orders/o1", testing::orderJson({.status = "canceled"}));
    context().timeInForce = c.tif;
    EXPECT_EQ(BrokerBuy2(kAapl, 1, 0, 0, nullptr, nullptr), c.expected);
    // The DELETE goes to the same path as the reads, so callsTo counts it with them.
    EXPECT_EQ(callsTo("/v2/orders/o1").size(), 4u);  // three status reads, one cancel
    EXPECT_EQ(host_.calls().back().method, "DELETE");
  }
}

// The wait is timed on the monotonic clock: a wall clock stepped an hour forward does not end
// it at the next read, nor one stepped back stretch it by an hour.
TEST_F(BrokerBuyTest, AWallClockStepNeitherEndsNorStretchesTheOrderWait) {
  // The steps add up in the fake wall clock: the first case leaves it an hour ahead and the second
  // brings it back to zero.
  for (const std::int64_t step : {3'600'000, -3'600'000}) {
    host_.clearRules();
    host_.clearCalls();
    host_.onCall("POST", "/v2/orders", echoOrder({}));
    auto reads = std::make_shared<int>(0);
    host_.onCall("GET", "/v2/orders/o1", [reads, step](const testing::HttpCall&) {
      testing::fakeNowMillis() += 10000;
      // The step falls into the first read, when the wait has already begun. Timed on the wall
      // clock, the step forward would end the wait after that read.
      if (++*reads == 1) testing::fakeWallStepMillis() += step;
      return testing::HttpReply{testing::orderJson({.status = "accepted"})};
    });
    host_.reply("DELETE", "/v2/orders/o1", testing::orderJson({.status = "canceled"}));
    context().timeInForce = TimeInForce::gtc;
    EXPECT_EQ(BrokerBuy2(kAapl, 1, 0, 0, nullptr, nullptr), kOrderTimedOut) << step;
    EXPECT_EQ(*reads, 3) << step;  // 30 s of reads, each taking 10 s
  }
}

TEST_F(BrokerBuyTest, AFillThatShowsAtTheTimeLimitIsTheHostsTrade) {
  // A part filled when the time runs out: the trade, not a cancel and "timed out".
  host_.onCall("POST", "/v2/orders", echoOrder({.qty = 100}));
  statusReplies({{.status = "accepted", .qty = 100},
                 {.status = "partially_filled", .qty = 100, .filledQty = 40, .filledAvgPrice = 12.5}},
                16000);  // the second read comes at 32 s
  context().timeInForce = TimeInForce::ioc;
  int fill = -1;
  const int tradeId = BrokerBuy2(kAapl, 100, 0, 0, nullptr, &fill);
  // An ioc order that times out with nothing filled gives 0, so the id returned here comes from
  // the 40 shares seen at 32 s.
  EXPECT_EQ(tradeId, tradeIdSent());
  EXPECT_EQ(fill, 40);
  EXPECT_TRUE(host_.callsWith("DELETE").empty());
}

TEST_F(BrokerBuyTest, WhatFilledWhileTheTimedOutOrderWasCanceledIsTheHostsTrade) {
  struct Case {
    const char* what;
    testing::HttpReply deleted;      // the DELETE's answer
    std::vector<OrderFields> reads;  // the status reads, the cancel's and the last one included
    int fill;
  };
  const Case cases[] = {
      {"filled instead of canceled",
       {R"({"code":42210000,"message":"order is already in \"filled\" state"})"},
       {{.status = "accepted"}, {.status = "filled", .filledQty = 10, .filledAvgPrice = 99}},
       10},
      {"canceled after a part filled",
       {testing::orderJson({.status = "pending_cancel"})},
       {{.status = "accepted"}, {.status = "canceled", .filledQty = 4, .filledAvgPrice = 99}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clearRules();
    host_.clearCalls();
    host_.onCall("POST", "/v2/orders", echoOrder({}));
    // The first read is answered past the 30 s limit with nothing filled, so the cancel follows
    // it. Reads after the DELETE get the second entry, which decides the result whatever the
    // DELETE answered.
    statusReplies(c.reads, 31000);
    host_.on("DELETE", "/v2/orders/o1", c.deleted);
    context().timeInForce = TimeInForce::fok;
    double price = 0;
    int fill = -1;
    const int tradeId = BrokerBuy2(kAapl, 10, 0, 0, &price, &fill);
    EXPECT_EQ(tradeId, tradeIdSent());
    EXPECT_EQ(fill, c.fill);
    EXPECT_DOUBLE_EQ(price, 99);
    // The trade record has to take over the state read after the cancel, or it would still show
    // nothing filled.
    EXPECT_EQ(context().trades.at(tradeId).opening.filled_qty, c.fill);
    EXPECT_EQ(host_.callsWith("DELETE").size(), 1u);
  }
}

TEST_F(BrokerBuyTest, AFailedCancelAfterTheTimeoutLeavesTheHostTheTrade) {
  // The order can still fill: without its trade id the host would never know of the shares.
  for (const TimeInForce tif : {TimeInForce::fok, TimeInForce::gtc}) {
    host_.clearRules();
    host_.onCall("POST", "/v2/orders", echoOrder({}));
    statusReplies({{.status = "accepted"}}, 31000);
    host_.on("DELETE", "/v2/orders/o1", testing::HttpReply{R"({"code":42210000,"message":"no"})"});
    context().timeInForce = tif;
    int fill = -1;
    // After a cancel that works, gtc gives -2; when the cancel is refused both cases give the
    // trade id.
    const int tradeId = BrokerBuy2(kAapl, 1, 0, 0, nullptr, &fill);
    EXPECT_GT(tradeId, 0);
    EXPECT_EQ(fill, 0);
    EXPECT_EQ(host_.messages().back(), "Failed to cancel order o1 Failed to cancel order");
    // The record stays at the last status read, since the refused cancel changed nothing.
    EXPECT_EQ(context().trades.at(tradeId).opening.status, "accepted");
  }
}

TEST_F(BrokerBuyTest, RefusedSubmissionShowsTheBrokeragesMessage) {
  host_.reply("POST", "/v2/orders", R"({"code":40010000,"message":"qty must be > 0"})");
  context().nextOrderLotAmount = 0.5;
  EXPECT_EQ(BrokerBuy2(kAapl, 0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "qty must be > 0");
  // Only a count above zero buys, so 0 lots go out as a sell of 0. The plugin passes it on and the
  // refusal is the brokerage's.
  EXPECT_EQ(bodyMember(submissions().at(0).body, "side"), "sell");
  EXPECT_NE(submissions().at(0).body.find(R"("qty":0,)"), std::string::npos);
  EXPECT_FALSE(context().nextOrderLotAmount);
}

TEST(FilledLots, NudgedAndCutTowardZero) {
  struct Case {
    double qty, lot;
    int lots;
  };
  // 0.3 / 0.1 is 2.9999999999999996 in binary floating point and has to count as 3, while 2.999 is
  // a real shortfall and gives 2. A lot of 0 gives 0 instead of a division by zero, and 1e30 stops
  // at the largest int.
  for (const Case& c : {Case{2.9999999995, 1, 3}, Case{2.999, 1, 2}, Case{2.5, 0.5, 5}, Case{40, 1, 40},
                        Case{0.3, 0.1, 3}, Case{-2.5, 1, -2}, Case{5, 0, 0}, Case{1e30, 1, 2147483647}}) {
    EXPECT_EQ(filledLots(c.qty, c.lot), c.lots) << c.qty << " / " << c.lot;
  }
}

}  // namespace
}  // namespace kavory
