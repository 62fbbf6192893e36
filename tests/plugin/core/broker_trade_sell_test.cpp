/*
 * Drives BrokerTrade, which reports a trade's filled lots, open price and profit, and BrokerSell2,
 * which closes, cancels or reduces a trade, against scripted brokerage replies. Trades are kept in
 * context().trades under the host's trade id; known() puts one there, and an id not found there is
 * looked up by its client order id. A close cancels what still works of the opening order or of an
 * earlier close, and sends an order for no more than the trade has left and the account holds. The
 * cases check lots, profit and messages, and also the requests and their order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/rest/order.h"
#include "plugin/rest/order_body.h"
#include "tests/plugin/core/fake_stream.h"
#include "tests/plugin/core/order_replies.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

using testing::bodyMember;
using testing::echoOrder;
using testing::OrderFields;
using testing::orderJson;
using Messages = std::vector<std::string>;

// Logs in first, because the entry points answer zero without a client. The helpers set the two
// sources a close compares: the record the plugin keeps of the trade and the position the account
// reports.
class TradeTest : public testing::TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    loginPaper();
  }

  // A trade the plugin opened earlier in lots of `lotAmount`, its order as last reported.
  void known(int tradeId, OrderFields o, double lotAmount = 1.0) {
    // The tag an order gets when no order text is set; the number at its end leads back from an
    // order to the trade id.
    o.clientOrderId = "VELTO_" + std::to_string(tradeId);
    TradeRecord trade;
    trade.opening = readOrder(orderJson(o));
    trade.lotAmount = lotAmount;
    context().trades[tradeId] = trade;
  }
  // The account's position in AAPL: shares held, negative for a short one; 0 for none.
  void holds(double qty) {
    // An account without the position answers with an error, not with a quantity of 0.
    host_.reply("GET", "/v2/positions/AAPL",
                qty == 0 ? std::string(R"({"code":40410000,"message":"position does not exist"})")
                         : R"({"symbol":"AAPL","qty":")" + std::to_string(qty) + R"(","side":")" +
                               (qty > 0 ? "long" : "short") + "\"}");
  }
  static Order readOrder(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    Order order;
    readRecord(d, order);
    return order;
  }
  // Ask and bid lie apart so that the profit shows which one was used: 10 shares bought at 100
  // give (101.5 - 100) * 10 = 15 from the ask, 10 sold at 100 give (100 - 99) * 10 = 10 from the
  // bid.
  const char* quotes = R"({"quotes":{"AAPL":{"ap":101.5,"bp":99}}})";
};

TEST_F(TradeTest, FilledBuyGivesOpenPriceProfitAndLots) {
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  // With the symbol in the list, quotes are requested for the whole list at once; without it the
  // symbol is asked for alone.
  context().symbolList = "AAPL";
  host_.reply("GET", "/v2/stocks/quotes/latest", quotes);
  double open = 0, profit = 0;
  EXPECT_EQ(BrokerTrade(17, &open, nullptr, nullptr, &profit), 10);
  EXPECT_DOUBLE_EQ(open, 100);
  EXPECT_DOUBLE_EQ(profit, 15);
  EXPECT_TRUE(callsTo("/v2/orders").empty());  // a final order is not read again

  // Counted in the lots the trade was sized in, whatever the lot amount says meanwhile.
  known(18, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100}, 0.5);
  // 10 shares in lots of 0.5 are 20 lots; counted with this setting they would be 100. The record
  // has its own lot amount, so the asset is not asked for.
  settings().fractionalLotAmount = 0.1;
  EXPECT_EQ(BrokerTrade(18, nullptr, nullptr, nullptr, nullptr), 20);
  EXPECT_TRUE(callsTo("/v2/assets").empty());
}

// Whole lots are counted and a remainder is dropped: 0.35 shares in lots of 0.1 are 3 lots, not 4.
TEST_F(TradeTest, ATradeFoundAfterAReloadCountsInWholeLotsOfTheAssetsLotAmount) {
  struct Case {
    double filledQty, lotAmount;
    bool fractionable;
    int lots;
  };
  // 0.3 / 0.1 is 2.9999999999999996 in binary floating point: three lots all the same. An asset
  // that is not fractionable trades in lots of one share, as BrokerAsset told the host.
  for (const Case& c :
       {Case{0.3, 0.1, true, 3}, Case{0.7, 0.1, true, 7}, Case{0.29, 0.01, true, 29}, Case{0.35, 0.1, true, 3},
        Case{10, 0.5, true, 20}, Case{0, 0.1, true, 0}, Case{10, 0.1, false, 10}}) {
    SCOPED_TRACE(c.filledQty);
    // The rounds share a symbol but not its fractionable flag, and a kept asset would hide the new
    // reply.
    context().assets.clear();
    host_.clearRules();
    host_.reply("GET", "/v2/assets/AAPL",
                std::string(R"({"symbol":"AAPL","fractionable":)") + (c.fractionable ? "true" : "false") + "}");
    host_.reply("GET", "by_client_order_id",
                orderJson({.status = "filled", .qty = 1, .filledQty = c.filledQty, .filledAvgPrice = 100}));
    context().trades.clear();
    settings().fractionalLotAmount = c.lotAmount;
    EXPECT_EQ(BrokerTrade(21, nullptr, nullptr, nullptr, nullptr), c.lots);
  }
  EXPECT_EQ(callsTo("/v2/assets/AAPL").size(), 7u);  // once per case: the asset is kept
  context().trades.clear();
  // The trade is looked up again, but its asset is still known from the last round: not
  // fractionable, so 10 shares are 10 lots although 0.1 is configured.
  EXPECT_EQ(BrokerTrade(21, nullptr, nullptr, nullptr, nullptr), 10);
  EXPECT_EQ(callsTo("/v2/assets/AAPL").size(), 7u);
}

TEST_F(TradeTest, FilledSellEarnsAgainstTheBid) {
  known(18, {.status = "filled", .side = "sell", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  context().symbolList = "AAPL";
  host_.reply("GET", "/v2/stocks/quotes/latest", quotes);
  double profit = 0;
  EXPECT_EQ(BrokerTrade(18, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_DOUBLE_EQ(profit, 10);
}

TEST_F(TradeTest, QuoteSideWithoutPriceLeavesTheProfit) {
  // Quotes outside the session often carry 0 for one side of the book; that is no mark for a
  // position of 10 shares bought or sold at 100.
  struct Case {
    const char* side;
    const char* quote;
    double profit;
  };
  // The first two rows have 0 on the side that is needed, the ask for a buy and the bid for a
  // sell, so the -1 put in beforehand stays. In the other two the 0 is on the side that is not
  // used.
  for (const Case& c : {Case{"buy", R"({"ap":0,"bp":99})", -1}, Case{"sell", R"({"ap":101.5,"bp":0})", -1},
                        Case{"buy", R"({"ap":101.5,"bp":0})", 15}, Case{"sell", R"({"ap":0,"bp":99})", 10}}) {
    SCOPED_TRACE(std::string(c.side) + " " + c.quote);
    known(22, {.status = "filled", .side = c.side, .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
    context().symbolList = "AAPL";
    host_.clearRules();
    host_.reply("GET", "/v2/stocks/quotes/latest", std::string(R"({"quotes":{"AAPL":)") + c.quote + "}}");
    double profit = -1;
    EXPECT_EQ(BrokerTrade(22, nullptr, nullptr, nullptr, &profit), 10);
    EXPECT_DOUBLE_EQ(profit, c.profit);
  }
}

// An order that can still change is read again. With nothing filled the open price is written as
// 0, while the profit is left alone and no quote is requested.
TEST_F(TradeTest, WorkingOrderIsReadAgainAndUnfilledLeavesTheProfit) {
  known(19, {.status = "new"});
  host_.reply("GET", "/v2/orders/o1", orderJson({.status = "new", .clientOrderId = "VELTO_19"}));
  double open = -1, profit = -1;
  EXPECT_EQ(BrokerTrade(19, &open, nullptr, nullptr, &profit), 0);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(profit, -1);
  EXPECT_EQ(callsTo("/v2/orders/o1").size(), 1u);
  EXPECT_TRUE(callsTo("/quotes/").empty());
}

TEST_F(TradeTest, OrderUnknownAfterAReloadIsLookedUpByItsClientOrderId) {
  const std::string text(40, 'X');
  // The order text is part of the tag, cut to 32 characters, so the lookup finds the order only
  // under the text it was placed with; 40 X come out as 32.
  context().orderText = text;
  host_.reply("GET", "/v2/orders:by_client_order_id",
              orderJson({.status = "filled", .qty = 2, .filledQty = 2, .filledAvgPrice = 5}));
  double open = 0;
  EXPECT_EQ(BrokerTrade(17, &open, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(callsTo("by_client_order_id").at(0).url,
            testing::kPaper + "/v2/orders:by_client_order_id?client_order_id=VELTO_" + text.substr(0, 32) + "_17");
  EXPECT_EQ(context().trades.count(17), 1u);
}

TEST_F(TradeTest, UnreadableOrderGivesMinus999997) {
  host_.reply("GET", "/v2/orders:by_client_order_id", R"({"code":40410000,"message":"order not found"})");
  EXPECT_EQ(BrokerTrade(5, nullptr, nullptr, nullptr, nullptr), -999997);
  EXPECT_EQ(host_.messages(), (Messages{"order not found"}));

  known(6, {.status = "accepted"});
  // A record alone is not enough here: the order is not final, its reading fails, and the old
  // state is not reported in its place.
  host_.on("GET", "/v2/orders/o1", testing::HttpReply{"", -3});
  EXPECT_EQ(BrokerTrade(6, nullptr, nullptr, nullptr, nullptr), -999997);
  EXPECT_EQ(host_.messages().back(), "Website did not response");
}

TEST_F(TradeTest, ProfitQuoteFailuresLeaveTheProfitButNotTheAmount) {
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  context().symbolList = "AAPL";
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"code":50000000,"message":"down"})");
  double profit = -1;
  EXPECT_EQ(BrokerTrade(17, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_EQ(profit, -1);
  EXPECT_EQ(host_.messages().back(), "Failed to get lastQuotes for AAPL error: down");

  // Now the list request succeeds but has no entry for the symbol, so the symbol is asked for
  // alone; it is that second request that fails, and the message names it differently. The lots
  // are still reported.
  host_.clearRules();
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{}})");
  host_.reply("GET", "/v2/stocks/AAPL/quotes/latest", R"({"code":50000000,"message":"down"})");
  EXPECT_EQ(BrokerTrade(17, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_EQ(host_.messages().back(), "Failed to get lastQuote AAPL error: down");
}

TEST_F(TradeTest, ProfitWithoutSeenAssetsAsksForTheSymbolAlone) {
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  host_.reply("GET", "/v2/stocks/AAPL/quotes/latest", R"({"symbol":"AAPL","quote":{"ap":102,"bp":101}})");
  double profit = 0;
  EXPECT_EQ(BrokerTrade(17, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_DOUBLE_EQ(profit, 20);
  EXPECT_TRUE(callsTo("/v2/stocks/quotes/latest").empty());
}

TEST_F(TradeTest, ProfitQuotesAgeByTheirOwnRefreshNotByTheTrades) {
  // On the basic plan with trade prices, the host polls its assets (which refreshes the trades)
  // right before it asks for its trades' profits: the quotes must not be taken for fresh then.
  settings().paidDataPlan = false;
  settings().priceType = 2;
  static char asset[] = "AAPL";
  // Called for its effect alone: it makes AAPL an asset the host has polled, so quotes and trades
  // are requested as a list.
  BrokerAsset(asset, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  host_.on("GET", "/v2/stocks/quotes/latest",
           {testing::HttpReply{R"({"quotes":{"AAPL":{"ap":101.5,"bp":101}}})"},
            testing::HttpReply{R"({"quotes":{"AAPL":{"ap":103,"bp":102.5}}})"}});
  host_.reply("GET", "/v2/stocks/trades/latest", R"({"trades":{"AAPL":{"p":102.75}}})");
  double profit = 0, price = 0;
  ASSERT_EQ(BrokerTrade(17, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_DOUBLE_EQ(profit, 15);

  testing::fakeNowMillis() += 400;
  ASSERT_EQ(BrokerAsset(asset, &price, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_DOUBLE_EQ(price, 102.75);
  // The trades are now 10 ms old, the quotes 410 ms. With one age for both, the first quote would
  // pass for fresh and the profit would stay 15; the second request gives (103 - 100) * 10 = 30.
  testing::fakeNowMillis() += 10;
  ASSERT_EQ(BrokerTrade(17, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_DOUBLE_EQ(profit, 30);
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").size(), 2u);
}

TEST_F(TradeTest, ProfitQuoteComesFromTheStreamWhateverItsState) {
  testing::FakeStream::Log log;
  // Closed on purpose: a quote the stream already holds is used even then, and no request is sent
  // for it. The ask of 103 gives (103 - 100) * 10 = 30.
  auto stream = std::make_unique<testing::FakeStream>(log, StreamState::Closed);
  stream->quotes["AAPL"] = Quote{103, 0, 102, 0, 0, ""};
  context().stream = std::move(stream);
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  double profit = 0;
  EXPECT_EQ(BrokerTrade(17, nullptr, nullptr, nullptr, &profit), 10);
  EXPECT_DOUBLE_EQ(profit, 30);
  EXPECT_TRUE(host_.calls().empty());
}

// Adds a closing order with the id o2, which keeps it apart from the opening order o1.
class CloseTest : public TradeTest {
 protected:
  // A closing order the fake brokerage fills at once: `qty` shares at `price`.
  void closingFills(double qty, double price, const char* side = "sell") {
    host_.onCall(
        "POST", "/v2/orders",
        echoOrder(
            {.id = "o2", .status = "filled", .side = side, .qty = qty, .filledQty = qty, .filledAvgPrice = price}));
  }
};

TEST_F(CloseTest, FilledLongIsClosedWithAMarketSell) {
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  holds(10);
  closingFills(10, 103);
  double close = 0, profit = 0;
  int fill = 0;
  EXPECT_EQ(BrokerSell2(17, 10, 0, &close, nullptr, &profit, &fill), 17);
  const std::string body = callsTo("/v2/orders").at(0).body;
  EXPECT_EQ(bodyMember(body, "side"), "sell");
  EXPECT_EQ(bodyMember(body, "type"), "market");
  // The comma belongs to the search, so that 10 does not also match 100.
  EXPECT_NE(body.find(R"("qty":10,)"), std::string::npos);
  EXPECT_DOUBLE_EQ(close, 103);
  EXPECT_EQ(fill, 10);
  EXPECT_DOUBLE_EQ(profit, 30);
}

TEST_F(CloseTest, ClosesAreCountedInTheTradesOwnLots) {
  // 10 lots of 0.5 shares: the 5 shares sold close all 10 lots, and a one-shot lot amount set
  // before the close does not resize it.
  known(17, {.status = "filled", .qty = 5, .filledQty = 5, .filledAvgPrice = 100}, 0.5);
  holds(5);
  closingFills(5, 103);
  const double quarter = 0.25;
  // Sets the one-shot lot amount from the double the pointer leads to. The close does not count in
  // it, 5 / 0.5 stays 10 lots, but it does use it up.
  BrokerCommand(139, reinterpret_cast<uintptr_t>(&quarter));
  double profit = 0;
  int fill = 0;
  EXPECT_EQ(BrokerSell2(17, 10, 0, nullptr, nullptr, &profit, &fill), 17);
  EXPECT_NE(callsTo("/v2/orders").at(0).body.find(R"("qty":5,)"), std::string::npos);
  EXPECT_EQ(fill, 10);
  EXPECT_DOUBLE_EQ(profit, 15);  // on the 5 shares
  EXPECT_FALSE(context().nextOrderLotAmount);
}

TEST_F(CloseTest, FilledShortEarnsWhenThePriceFell) {
  // The lots to close arrive signed by the trade's direction or unsigned; either way a buy.
  for (int amount : {-10, 10}) {
    SCOPED_TRACE(amount);
    host_.clearRules();
    host_.clearCalls();
    known(18, {.status = "filled", .side = "sell", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
    holds(-10);
    // The buy at 97 closes a sale at 100: (100 - 97) * 10 = 30, with the same shares and side
    // whether the amount came as -10 or 10.
    closingFills(10, 97, "buy");
    double profit = 0;
    EXPECT_EQ(BrokerSell2(18, amount, 0, nullptr, nullptr, &profit, nullptr), 18);
    EXPECT_EQ(bodyMember(callsTo("/v2/orders").at(0).body, "side"), "buy");
    EXPECT_NE(callsTo("/v2/orders").at(0).body.find(R"("qty":10,)"), std::string::npos);
    EXPECT_DOUBLE_EQ(profit, 30);
  }
}

// A close is bounded twice, by what the trade has left and by what the account holds on the
// trade's side. In the second row 2 of 5 are closed, so a request for 5 sends the remaining 3; in
// the third the account holds 3, so 5 becomes 3.
TEST_F(CloseTest, ACloseNeverOpensAPosition) {
  struct Case {
    const char* what;
    double held;  // the account's position
    std::vector<int> closes;
    std::vector<int> fills;  // what each close told the host
    std::vector<int> sent;   // shares of each closing order sent
  };
  const Case cases[] = {
      {"closed, then closed again: nothing more is sent", 5, {5, 5, 10}, {5, 0, 0}, {5}},
      {"a part, then the rest asked with the whole amount", 5, {2, 5}, {2, 3}, {2, 3}},
      {"the account holds fewer than the trade (a close made elsewhere)", 3, {5}, {3}, {3}},
      {"the account holds the other side", -4, {5}, {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clearRules();
    host_.clearCalls();
    host_.clearMessages();
    known(17, {.status = "filled", .qty = 5, .filledQty = 5, .filledAvgPrice = 100});
    double held = c.held;
    // The position follows the orders sent: each accepted sell lowers held, which both rules share
    // by reference, so the next close sees what the last one left.
    host_.onCall("GET", "/v2/positions/AAPL", [&held](const testing::HttpCall&) {
      if (held == 0) return testing::HttpReply{R"({"code":40410000,"message":"position does not exist"})"};
      return testing::HttpReply{R"({"symbol":"AAPL","qty":")" + std::to_string(held) + R"(","side":")" +
                                (held > 0 ? "long" : "short") + "\"}"};
    });
    host_.onCall("POST", "/v2/orders", [&held](const testing::HttpCall& call) {
      // Skips the 6 characters of "qty" with its quotes and colon; the number ends at the comma,
      // where stod stops.
      const double qty = std::stod(call.body.substr(call.body.find(R"("qty":)") + 6));
      held -= qty;
      OrderFields o{
          .id = "o2", .status = "filled", .side = "sell", .qty = qty, .filledQty = qty, .filledAvgPrice = 101};
      o.clientOrderId = bodyMember(call.body, "client_order_id");
      return testing::HttpReply{orderJson(o)};
    });
    std::vector<int> fills;
    for (int amount : c.closes) {
      int fill = -1;
      // A close that finds nothing left still answers with the trade id and a fill of 0, whereas a
      // refused closing order answers 0.
      EXPECT_EQ(BrokerSell2(17, amount, 0, nullptr, nullptr, nullptr, &fill), 17);
      fills.push_back(fill);
    }
    std::vector<int> sent;
    for (const auto& post : host_.callsWith("POST"))
      sent.push_back(std::stoi(post.body.substr(post.body.find(R"("qty":)") + 6)));
    EXPECT_EQ(fills, c.fills);
    EXPECT_EQ(sent, c.sent);
    if (c.sent.size() < c.closes.size()) {
      EXPECT_EQ(host_.messages().back(), "Trade 17 is already closed.");
    }
  }
}

TEST_F(CloseTest, RefusedClosingOrderAnswersZero) {
  known(17, {.status = "filled", .qty = 10, .filledQty = 10, .filledAvgPrice = 100});
  holds(10);
  host_.reply("POST", "/v2/orders", R"({"code":40310000,"message":"insufficient qty"})");
  EXPECT_EQ(BrokerSell2(17, 10, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "insufficient qty");

  host_.clearRules();
  host_.reply("GET", "/v2/positions/AAPL", R"({"code":50010000,"message":"down"})");
  EXPECT_EQ(BrokerSell2(17, 10, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "Failed to close trade 17 down");
  EXPECT_EQ(host_.callsWith("POST").size(), 1u);  // a close that cannot be bounded is not sent
}

TEST_F(CloseTest, ALimitCloseWorksUntilTheNextCloseCancelsIt) {
  known(17, {.status = "filled", .qty = 5, .filledQty = 5, .filledAvgPrice = 100});
  holds(5);
  host_.onCall("POST", "/v2/orders",
               echoOrder({.id = "o2", .status = "new", .side = "sell", .type = "limit", .qty = 5}));
  // Lets the limit order rest after the call instead of being settled within it.
  context().timeInForce = TimeInForce::gtc;
  int fill = -1;
  EXPECT_EQ(BrokerSell2(17, 5, 120, nullptr, nullptr, nullptr, &fill), 17);
  EXPECT_EQ(fill, 0);  // resting at its limit: nothing closed yet

  host_.clearRules();
  // Nothing was sold at the limit, so the 5 shares are still held. The resting order has to go
  // first, or both it and the market sell could fill.
  holds(5);
  host_.reply("DELETE", "/v2/orders/o2", orderJson({.id = "o2", .status = "canceled", .side = "sell", .qty = 5}));
  closingFills(5, 101);
  EXPECT_EQ(BrokerSell2(17, 5, 0, nullptr, nullptr, nullptr, &fill), 17);
  EXPECT_EQ(fill, 5);
  ASSERT_EQ(host_.callsWith("DELETE").size(), 1u);
  EXPECT_EQ(host_.callsWith("POST").size(), 2u);
  EXPECT_EQ(host_.calls().back().method, "POST");  // canceled before the market close went out
}

TEST_F(CloseTest, APartlyFilledCloseReportsWhatFilledAndTheRestWhenItShows) {
  known(17, {.status = "filled", .qty = 200, .filledQty = 200, .filledAvgPrice = 100});
  holds(200);
  host_.onCall("POST", "/v2/orders",
               echoOrder({.id = "o2",
                          .status = "partially_filled",
                          .side = "sell",
                          .qty = 200,
                          .filledQty = 100,
                          .filledAvgPrice = 101}));
  int fill = -1;
  EXPECT_EQ(BrokerSell2(17, 200, 0, nullptr, nullptr, nullptr, &fill), 17);
  EXPECT_EQ(fill, 100);

  // The rest filled meanwhile: the next close cancels nothing more and sends nothing, and tells
  // the host of those 100.
  host_.clearRules();
  holds(0);
  // The cancel is refused because the order has filled, so the order is read instead. It shows 200
  // filled, of which 100 were reported before, which leaves 100 for this call.
  host_.reply("DELETE", "/v2/orders/o2", R"({"code":42210000,"message":"order is already in \"filled\" state"})");
  host_.reply(
      "GET", "/v2/orders/o2",
      orderJson({.id = "o2", .status = "filled", .side = "sell", .qty = 200, .filledQty = 200, .filledAvgPrice = 101}));
  EXPECT_EQ(BrokerSell2(17, 100, 0, nullptr, nullptr, nullptr, &fill), 17);
  EXPECT_EQ(fill, 100);
  EXPECT_EQ(host_.callsWith("POST").size(), 1u);
  EXPECT_EQ(host_.messages(), Messages{});
}

TEST_F(CloseTest, ACloseThatTimesOutOrCannotBeConfirmedIsAFailure) {
  struct Case {
    const char* what;
    testing::HttpReply deleted;
    std::string message;
  };
  // The difference is what is known afterwards: a confirmed cancel means that nothing was sold,
  // while after a failed one the order can still fill. Both answer 0, with a message that tells
  // them apart.
  const Case cases[] = {
      {"canceled at the time limit",
       {orderJson({.id = "o2", .status = "canceled", .side = "sell"})},
       "Close of trade 17 timed out: nothing was closed."},
      {"its cancel failed: it may still fill",
       {R"({"code":42210000,"message":"no"})"},
       "Close of trade 17 is not confirmed: its order o2 may still fill."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clearRules();
    known(17, {.status = "filled", .qty = 5, .filledQty = 5, .filledAvgPrice = 100});
    holds(5);
    host_.onCall("POST", "/v2/orders", echoOrder({.id = "o2", .status = "accepted", .side = "sell", .qty = 5}));
    host_.onCall("GET", "/v2/orders/o2", [](const testing::HttpCall&) {
      // Moves the fake clock 5 seconds per status read, so the time limit is reached without real
      // waiting.
      testing::fakeNowMillis() += 5000;
      return testing::HttpReply{orderJson({.id = "o2", .status = "accepted", .side = "sell", .qty = 5})};
    });
    host_.on("DELETE", "/v2/orders/o2", c.deleted);
    context().timeInForce = TimeInForce::day;
    int fill = -1;
    EXPECT_EQ(BrokerSell2(17, 5, 0, nullptr, nullptr, nullptr, &fill), 0);
    EXPECT_EQ(host_.messages().back(), c.message);
  }
}

TEST_F(CloseTest, PartlyFilledTradeHasItsRestCanceledAndWhatIsHeldClosed) {
  struct Case {
    const char* what;
    OrderFields known;
    int amount;
    std::size_t deletes;
    int closing;  // shares of the closing sell
  };
  const OrderFields partly{.status = "partially_filled", .qty = 100, .filledQty = 40, .filledAvgPrice = 100};
  OrderFields canceled = partly;
  canceled.status = "canceled";
  // Of 100 shares 40 were bought. A close for 100 sells those 40, one for 25 sells 25, and the
  // sign of -100 makes no difference. The unfilled 60 have to be canceled first, unless the order
  // is already final.
  const Case cases[] = {
      {"the whole order's amount: only the 40 held", partly, 100, 1, 40},
      {"fewer than are held", partly, 25, 1, 25},
      {"canceled after a part filled: nothing left to cancel", canceled, -100, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clearRules();
    host_.clearCalls();
    known(19, c.known);
    holds(40);
    // The cancel is only announced by this reply, so the order is read once more for the final
    // count; the two reads below are the state before and after it.
    host_.reply("DELETE", "/v2/orders/o1", orderJson({.status = "pending_cancel"}));
    host_.on("GET", "/v2/orders/o1", {testing::HttpReply{orderJson(c.known)}, testing::HttpReply{orderJson(canceled)}});
    closingFills(c.closing, 103);
    int fill = 0;
    double profit = 0;
    EXPECT_EQ(BrokerSell2(19, c.amount, 0, nullptr, nullptr, &profit, &fill), 19);
    EXPECT_EQ(host_.callsWith("DELETE").size(), c.deletes);
    const auto& sold = host_.calls().back();
    ASSERT_EQ(sold.method, "POST");
    EXPECT_EQ(bodyMember(sold.body, "side"), "sell");
    EXPECT_NE(sold.body.find(R"("qty":)" + std::to_string(c.closing) + ","), std::string::npos) << sold.body;
    EXPECT_EQ(fill, c.closing);
    EXPECT_DOUBLE_EQ(profit, 3.0 * c.closing);
  }
}

TEST_F(CloseTest, WorkingOrderWithAmountZeroIsCanceled) {
  known(19, {.status = "new", .qty = 10});
  host_.on("GET", "/v2/orders/o1",
           {testing::HttpReply{orderJson({.status = "new", .qty = 10})},
            testing::HttpReply{orderJson({.status = "canceled", .qty = 10})}});
  host_.reply("DELETE", "/v2/orders/o1", orderJson({.status = "pending_cancel"}));
  // An amount of 0 asks for the whole order to be canceled. The call returns the trade's own id,
  // since the second read confirms the cancel with nothing filled.
  EXPECT_EQ(BrokerSell2(19, 0, 0, nullptr, nullptr, nullptr, nullptr), 19);
  EXPECT_EQ(host_.messages(), (Messages{"Close working order 19"}));
  EXPECT_EQ(host_.callsWith("DELETE").size(), 1u);
}

TEST_F(CloseTest, ACancelOfAnOrderThatFilledMeanwhileLeavesTheHostItsTrade) {
  struct Case {
    const char* what;
    std::vector<testing::HttpReply> reads;  // the status read, then the read after the cancel
    std::size_t deletes;
    int lots;
  };
  const std::string filled =
      orderJson({.status = "filled", .type = "limit", .qty = 10, .filledQty = 10, .filledAvgPrice = 99});
  const std::string partly =
      orderJson({.status = "canceled", .type = "limit", .qty = 10, .filledQty = 4, .filledAvgPrice = 99});
  // In the first row the status read already shows the order filled, so no cancel is sent; in the
  // second 4 of 10 fill before it takes hold.
  const Case cases[] = {
      {"filled before the close came", {testing::HttpReply{filled}}, 0, 10},
      {"a part filled before the cancel took hold",
       {testing::HttpReply{orderJson({.status = "new", .type = "limit", .qty = 10})}, testing::HttpReply{partly}},
       1,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clearRules();
    host_.clearCalls();
    known(19, {.status = "new", .type = "limit", .qty = 10});
    host_.on("GET", "/v2/orders/o1", c.reads);
    host_.reply("DELETE", "/v2/orders/o1", orderJson({.status = "pending_cancel"}));
    // Zero tells the host that the trade was not removed: shares were bought before the cancel
    // could take effect, and BrokerTrade reports them afterwards under the same id.
    EXPECT_EQ(BrokerSell2(19, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(host_.messages().back(),
              "Trade 19 filled " + std::to_string(c.lots) + " lots before it could be canceled; it stays open.");
    EXPECT_EQ(host_.callsWith("DELETE").size(), c.deletes);
    EXPECT_EQ(BrokerTrade(19, nullptr, nullptr, nullptr, nullptr), c.lots);
  }
}

TEST_F(CloseTest, WorkingOrderIsReducedByAReplacementThatIsFoundAfterAReload) {
  for (const char* side : {"buy", "sell"}) {
    SCOPED_TRACE(side);
    host_.clearRules();
    host_.clearCalls();
    const OrderFields working{.status = "new", .side = side, .type = "limit", .timeInForce = "gtc", .qty = 10};
    known(19, working);
    host_.reply("GET", "/v2/orders/o1", orderJson(working));
    host_.onCall("PATCH", "/v2/orders/o1", echoOrder({.id = "o3", .status = "new", .qty = 6}));
    // The amount is what to take off, signed by the trade's direction: 4 off an order for 10
    // leaves a replacement for 6.
    const int amount = std::string(side) == "buy" ? 4 : -4;
    const int replacing = BrokerSell2(19, amount, 99.5, nullptr, nullptr, nullptr, nullptr);
    const auto patch = host_.callsWith("PATCH").at(0);
    EXPECT_EQ(bodyMember(patch.body, "qty"), "6.000000");
    EXPECT_EQ(bodyMember(patch.body, "time_in_force"), "gtc");
    EXPECT_EQ(bodyMember(patch.body, "limit_price"), "99.500000");
    // Tagged as a new order is, so that a reloaded plugin finds it by the trade id the host keeps.
    EXPECT_EQ(bodyMember(patch.body, "client_order_id"), clientOrderId("", replacing));
    // The replacement is a trade of its own, and the host has to go on with the id returned here.
    EXPECT_NE(replacing, 19);
    EXPECT_EQ(context().trades.at(replacing).opening.id, "o3");
  }
}

TEST_F(CloseTest, CancelingAReplacedTradeCancelsItsReplacement) {
  known(19, {.status = "new", .type = "limit", .qty = 10});
  // The record still names o1, which the brokerage has replaced. Following replaced_by leads to
  // o3, and the tag VELTO_25 on that order gives the trade id 25 to return.
  host_.reply(
      "GET", "/v2/orders/o1",
      R"({"id":"o1","client_order_id":"VELTO_19","symbol":"AAPL","status":"replaced","replaced_by":"o3","qty":"10"})");
  const std::string replacement =
      R"({"id":"o3","client_order_id":"VELTO_25","symbol":"AAPL","type":"limit","qty":"6","status":)";
  host_.on("GET", "/v2/orders/o3",
           {testing::HttpReply{replacement + R"("new"})"}, testing::HttpReply{replacement + R"("new"})"},
            testing::HttpReply{replacement + R"("canceled"})"}});
  host_.reply("DELETE", "/v2/orders/o3", replacement + R"("pending_cancel"})");
  EXPECT_EQ(BrokerSell2(19, 0, 0, nullptr, nullptr, nullptr, nullptr), 25);
  ASSERT_EQ(host_.callsWith("DELETE").size(), 1u);
  EXPECT_EQ(host_.callsWith("DELETE")[0].url, testing::kPaper + "/v2/orders/o3");
}

TEST_F(CloseTest, FailuresOfCancelAndReplaceAreShown) {
  known(19, {.status = "new", .qty = 10});
  host_.reply("DELETE", "/v2/orders/o1", R"({"code":42210000,"message":"x"})");
  // The order stays at work after the failed cancel, so the second call, with an amount of 2,
  // takes the other path and asks for a replacement. The cancel failure shows the plugin's own
  // text, the replacement failure the brokerage's.
  host_.reply("GET", "/v2/orders/o1", orderJson({.status = "new"}));
  host_.reply("PATCH", "/v2/orders/o1", R"({"code":42210000,"message":"qty too large"})");
  EXPECT_EQ(BrokerSell2(19, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "Failed to close trade 19 Failed to cancel order");
  EXPECT_EQ(BrokerSell2(19, 2, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages().back(), "Failed to modify trade 19 qty too large");
  EXPECT_EQ(host_.calls().back().method, "PATCH");
  EXPECT_EQ(host_.calls().back().body.find("limit_price"), std::string::npos);  // no limit given
}

TEST_F(CloseTest, TradeNowhereToBeFoundIsNotFound) {
  host_.reply("GET", "by_client_order_id", R"({"code":40410000,"message":"order not found"})");
  // Without an order there is no side or size to close, so nothing is sent. The message is the
  // plugin's own and not the brokerage's.
  EXPECT_EQ(BrokerSell2(42, 1, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(host_.messages(), (Messages{"Order 42 not found."}));
  EXPECT_EQ(callsTo("by_client_order_id").at(0).url,
            testing::kPaper + "/v2/orders:by_client_order_id?client_order_id=VELTO_42");
  EXPECT_TRUE(host_.callsWith("POST").empty());
}

}  // namespace
}  // namespace kavory
