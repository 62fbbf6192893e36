/*
 * Drives the trading client and the market data client against a scripted host and checks which
 * requests go out and what result comes back. A test sets reply rules on the host, calls a client
 * method, then reads the recorded calls and the returned Response. The central subject is an
 * order's id: it is built from a shared counter, kept when a send is repeated, and used to look an
 * order up when its reply is lost. Waits go to a shared list instead of passing time, and rules
 * and calls stay in force until cleared, so tests with several rounds clear them in between.
 */
#include "plugin/rest/kavory_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "plugin/core/plugin_context.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/throttler.h"
#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/plugin/rest/rest_fixture.h"

namespace kavory {
namespace {

using testing::HttpReply;
using testing::kData;
using testing::kLive;
using testing::kPaper;

// The client's waits, counted instead of waited.
std::vector<std::chrono::milliseconds>& pauses() {
  // One list for the whole process, since the pause hook is a plain function pointer and has no
  // object to store into. ownCounter() empties it, so waits counted before a client is opened do
  // not leak into its test.
  static std::vector<std::chrono::milliseconds> taken;
  return taken;
}
bool countPause(std::chrono::milliseconds length) {
  pauses().push_back(length);
  return true;
}

// A counter block of this test's own, so that no other program's numbers mix in.
ClientSetup ownCounter() {
  // Call this once for each client to be opened: the block name is new each time, so the counter
  // starts fresh and the first order gets sequence 1. It also empties pauses(), so a second call
  // in the middle of a test drops the waits counted so far.
  ClientSetup setup;
  setup.orderCounterName = testing::uniqueBlockName("Counter");
  setup.pause = &countPause;
  pauses().clear();
  return setup;
}

// Stands for a price the order does not have. NaN is equal to no number, so it cannot be mistaken
// for a real price, not even for 0.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
const char* const kOrderReply = R"({"id": "o1", "client_order_id": "VELTO_1", "status": "new"})";

class ClientTest : public testing::RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    // The base set-up has to run first, because the client is opened on its context and settings.
    // The data client is built from the trading client and shows the same header.
    client_ = testing::openOrFail<KavoryClient>(context().host, settings(), "key", "s3cr3t", false, ownCounter());
    data_ = std::make_unique<KavoryDataClient>(*client_);
  }

  std::string idWithNumber(std::int32_t sequence, std::int32_t offset = 0) {
    // Expected id for an order without a tag: the date prefix moved up five digits, plus the
    // conflict offset, plus the sequence. With a prefix of 102, sequence 1 gives VELTO_10200001,
    // and sequence 2 with offset 10000 gives VELTO_10210002. Tests with a tag cut off the six
    // characters of "VELTO_" and put their own start in front.
    return "VELTO_" + std::to_string(client_->orderCounter().datePrefix() * 100000 + offset + sequence);
  }
  Response<Order> submitMarket(double qty = 1) {
    return client_->submitOrder("SPY", OrderSide::buy, OrderType::market, TimeInForce::day, qty, kNone, kNone, 1);
  }
  std::vector<testing::HttpCall> calls(const std::string& method) const { return host_.callsWith(method); }
  static std::string clientOrderIdIn(const std::string& body) {
    // 19 is the length of the searched text, so the position lands on the first character of the
    // id. The body must contain the member: a failed find would wrap around to position 18 and
    // return unrelated text.
    const auto at = body.find("\"client_order_id\":\"") + 19;
    return body.substr(at, body.find('"', at) - at);
  }

  // The order of these two matters: members are destroyed in reverse, so the data client goes
  // before the trading client it was built from.
  std::unique_ptr<KavoryClient> client_;
  std::unique_ptr<KavoryDataClient> data_;
};

TEST_F(ClientTest, HeaderCarriesKeyAndSecretWithoutTrailingLineBreak) {
  EXPECT_EQ(client_->header(), "Content-Type:application/json\nKVRY-API-KEY-ID:key\nKVRY-API-SECRET-KEY:s3cr3t");
  EXPECT_EQ(data_->header(), client_->header());
  EXPECT_EQ(client_->baseUrl(), kLive);
  EXPECT_EQ(data_->baseUrl(), kData);
  EXPECT_TRUE(client_->marketOpen);
  // Only the flag before the setup differs in kind from the fixture's client: true selects the
  // paper address, false the live one.
  const std::unique_ptr<KavoryClient> paperOwned =
      testing::openOrFail<KavoryClient>(context().host, settings(), "key", "s", true, ownCounter());
  KavoryClient& paper = *paperOwned;
  EXPECT_EQ(paper.baseUrl(), kPaper);
}

TEST_F(ClientTest, EveryOperationReachesItsUrlWithItsMethod) {
  // Besides plain paths, the table fixes the escaping. A slash, question mark or equals sign
  // inside an argument is percent-encoded, so "../orders" stays one path segment and cannot turn
  // into another operation. In symbol lists the separating commas stay as they are while "&"
  // inside a symbol becomes %26. Empty date arguments of getOrders leave their parameters out.
  const struct {
    const char* name;
    std::function<void()> run;
    const char* method;
    std::string url;
  } cases[] = {
      {"getAccount", [&] { client_->getAccount(); }, "GET", kLive + "/v2/account"},
      {"getAccountBalance", [&] { client_->getAccountBalance(); }, "GET", kLive + "/v2/account"},
      {"getClock", [&] { client_->getClock(); }, "GET", kLive + "/v2/clock"},
      {"getAsset", [&] { client_->getAsset("BRK.B"); }, "GET", kLive + "/v2/assets/BRK.B"},
      {"getAsset escaped", [&] { client_->getAsset("../orders"); }, "GET", kLive + "/v2/assets/..%2Forders"},
      {"getAssets", [&] { client_->getAssets(); }, "GET", kLive + "/v2/assets?asset_class=us_equity&status=active"},
      {"getOrders", [&] { client_->getOrders("", ""); }, "GET", kLive + "/v2/orders?status=all"},
      {"getOrders after", [&] { client_->getOrders("2024-01-02", ""); }, "GET",
       kLive + "/v2/orders?status=all&after=2024-01-02"},
      {"getOrders both", [&] { client_->getOrders("a", "2024-01-02T10:00:00+05:00"); }, "GET",
       kLive + "/v2/orders?status=all&after=a&until=2024-01-02T10%3A00%3A00%2B05%3A00"},
      {"getOrder", [&] { client_->getOrder("61e69015-8549"); }, "GET", kLive + "/v2/orders/61e69015-8549"},
      {"getOrder escaped", [&] { client_->getOrder("x?status=all"); }, "GET", kLive + "/v2/orders/x%3Fstatus%3Dall"},
      {"getOrderByClientOrderId", [&] { client_->getOrderByClientOrderId("VELTO_SPY Long_17"); }, "GET",
       kLive + "/v2/orders:by_client_order_id?client_order_id=VELTO_SPY%20Long_17"},
      {"getPosition", [&] { client_->getPosition("SPY"); }, "GET", kLive + "/v2/positions/SPY"},
      {"cancelOrder", [&] { client_->cancelOrder("o1"); }, "DELETE", kLive + "/v2/orders/o1"},
      {"replaceOrder", [&] { client_->replaceOrder("o1", TimeInForce::gtc, "1.5", "", "", 2); }, "PATCH",
       kLive + "/v2/orders/o1"},
      {"submitOrder", [&] { submitMarket(); }, "POST", kLive + "/v2/orders"},
      {"getLastQuote", [&] { data_->getLastQuote("SPY"); }, "GET", kData + "/v2/stocks/SPY/quotes/latest"},
      {"getLastQuotes", [&] { data_->getLastQuotes("SPY,BRK.B,A&B"); }, "GET",
       kData + "/v2/stocks/quotes/latest?symbols=SPY,BRK.B,A%26B"},
      {"getLastTrade", [&] { data_->getLastTrade("S/P"); }, "GET", kData + "/v2/stocks/S%2FP/trades/latest"},
      {"getLastTrades", [&] { data_->getLastTrades("SPY,AAPL"); }, "GET",
       kData + "/v2/stocks/trades/latest?symbols=SPY,AAPL"},
  };
  // One reply serves all operations, whatever type they read, because the results are not looked
  // at here. The rule covers the trading and the data addresses alike.
  host_.reply("*", "/v2/", kOrderReply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clearCalls();
    c.run();
    // Exactly one call also proves that none of these operations sends a retry or a look-up after
    // an ordinary reply.
    ASSERT_EQ(host_.calls().size(), 1u);
    EXPECT_EQ(host_.calls()[0].method, c.method);
    EXPECT_EQ(host_.calls()[0].url, c.url);
    EXPECT_EQ(host_.calls()[0].header, client_->header());
  }
}

// The symbols a latest-prices URL asks for, and a reply that gives each of them a quote or a
// trade (by the URL's path) whose price is its position in the request.
std::vector<std::string> symbolsAskedIn(const std::string& url) {
  std::vector<std::string> symbols;
  // 8 is the length of "symbols=", which must be present in the text. The symbols come back as
  // they stand in the URL, still percent-encoded.
  std::stringstream list(url.substr(url.find("symbols=") + 8));
  for (std::string symbol; std::getline(list, symbol, ',');) symbols.push_back(symbol);
  return symbols;
}
testing::HttpReply latestPricesOf(const testing::HttpCall& call) {
  // The same rule answers both kinds of request, so the path decides the outer member and the
  // price member: "quotes" with "ap", or "trades" with "p".
  const bool quotes = call.url.find("/quotes/") != std::string::npos;
  std::string members;
  for (const std::string& symbol : symbolsAskedIn(call.url)) {
    if (!members.empty()) members += ",";
    members += "\"" + symbol + (quotes ? "\":{\"ap\":1}" : "\":{\"p\":1}");
  }
  return {std::string("{\"") + (quotes ? "quotes" : "trades") + "\":{" + members + "}}"};
}

TEST_F(ClientTest, LongSymbolListsAreAskedForInPartsWithinTheUrlBoundAndMerged) {
  // The words "quotes" and "trades" have the same length, so this prefix also fits the trade URLs
  // that are cut with it below.
  const std::size_t prefix = (kData + "/v2/stocks/quotes/latest?symbols=").size();
  // n symbols of `width` characters; "&" takes three characters in the URL.
  auto listOf = [](std::size_t n, std::size_t width, const std::string& lead = "S") {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) {
      std::string digits = std::to_string(i);
      // Pads the index with zeros to a fixed width: index 12 at width 7 gives S000012. The width
      // must hold the lead and the digits, because the subtraction is unsigned and would wrap.
      // 3000 symbols of width 5 just fit, since 2999 has four digits.
      list += (i ? "," : "") + lead + std::string(width - lead.size() - digits.size(), '0') + digits;
    }
    return list;
  };
  // A list of n such symbols takes 8n - 1 characters, as the last one has no comma; the + 1 makes
  // up for that. With room for 100 characters this gives 101 / 8 = 12 symbols, or 95 characters,
  // while 13 would need 103.
  const std::size_t fitting = (KavoryDataClient::kMaxUrlLength - prefix + 1) / 8;  // "S000000,"
  // The second case cuts a list that is a little too long to exactly the room left, and the third
  // adds one more symbol to it. In the fourth, each symbol grows from 7 to 9 characters once "&"
  // is encoded, so the length must be measured after encoding. The last list is 17999 characters
  // long.
  const struct {
    const char* name;
    std::string symbols;
    std::size_t requests;
  } cases[] = {
      {"one part", listOf(100, 7), 1},
      {"exactly at the bound", listOf(fitting + 1, 7).substr(0, KavoryDataClient::kMaxUrlLength - prefix), 1},
      {"one character over", listOf(fitting + 1, 7).substr(0, KavoryDataClient::kMaxUrlLength - prefix) + ",Z", 2},
      {"encoded characters count", listOf(fitting, 7, "A&"), 2},  // would fit unencoded
      {"thousands of symbols", listOf(3000, 5), 5},
  };
  host_.onCall("GET", "/latest?symbols=", latestPricesOf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool quotes : {true, false}) {
      host_.clearCalls();
      const auto answer =
          quotes ? data_->getLastQuotes(c.symbols).value.size() : data_->getLastTrades(c.symbols).value.size();
      ASSERT_EQ(host_.calls().size(), c.requests);
      std::string rejoined;
      for (const auto& call : host_.calls()) {
        EXPECT_LE(call.url.size(), KavoryDataClient::kMaxUrlLength);
        rejoined += (rejoined.empty() ? "" : ",") + call.url.substr(prefix);
      }
      std::string encoded = c.symbols;
      // The loop ends because the replacement contains no "&" itself.
      for (std::size_t at; (at = encoded.find('&')) != std::string::npos;) encoded.replace(at, 1, "%26");
      EXPECT_EQ(rejoined, encoded);                                      // every symbol once, in order
      EXPECT_EQ(answer, symbolsAskedIn("symbols=" + c.symbols).size());  // the answers merged
    }
  }
}

TEST_F(ClientTest, AFailedPartIsTheResultOfTheWholeList) {
  std::string symbols;
  // The symbols S1000 to S1999 make 5999 characters, more than one URL may carry, so a second
  // request is certain.
  for (int i = 0; i < 1000; ++i) symbols += (i ? ",S" : "S") + std::to_string(1000 + i);
  int calls = 0;
  host_.onCall("GET", "/latest?symbols=", [&](const testing::HttpCall& call) {
    // The first part is answered normally and the second fails. The error must come through as the
    // result, not a success that holds just the quotes of the first part.
    return ++calls == 2 ? HttpReply{R"({"code":50010000,"message":"internal server error"})"} : latestPricesOf(call);
  });
  const Response<QuoteMap> answer = data_->getLastQuotes(symbols);
  EXPECT_EQ(answer.code, 50010000);
  EXPECT_EQ(answer.message, "internal server error");
  EXPECT_EQ(host_.calls().size(), 2u);  // the parts after the failed one are not asked for
}

TEST_F(ClientTest, ReplaceOrderSendsThePatchBodyWithANewIdTaggedAsANewOrdersIs) {
  host_.reply("PATCH", "/v2/orders/o1", kOrderReply);
  const auto r = client_->replaceOrder("o1", TimeInForce::day, "412.500000", "", "SPY", 3);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(host_.calls().size(), 1u);
  // The whole body is compared, so the order of its members counts too. The quantity 3 is written
  // as text with six decimals, the limit price passes through as given, and the empty fourth
  // argument adds no member.
  EXPECT_EQ(host_.calls()[0].body, R"({"qty":"3.000000","time_in_force":"day","limit_price":"412.500000",)"
                                   R"("client_order_id":"VELTO_SPY_)" +
                                       idWithNumber(1).substr(6) + "\"}");
}

TEST_F(ClientTest, ReplaceOrderWithALostReplyIsLookedUpByItsNewId) {
  // The -3 is the host's failure code, with no text received. The change may or may not have been
  // made, so the client asks for the new id instead of sending the PATCH again.
  host_.on("PATCH", "/v2/orders/o1", HttpReply{"", -3});
  host_.reply("GET", "by_client_order_id", R"({"id": "o2", "client_order_id": ")" + idWithNumber(1) + "\"}");
  const auto r = client_->replaceOrder("o1", TimeInForce::gtc, "", "", "", 6);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.id, "o2");
  EXPECT_EQ(calls("PATCH").size(), 1u);
  ASSERT_EQ(calls("GET").size(), 1u);
  EXPECT_EQ(calls("GET")[0].url, kLive + "/v2/orders:by_client_order_id?client_order_id=" + idWithNumber(1));

  // When the look-up finds no such order, the replacement is not repeated and the first failure,
  // -3, remains the result.
  host_.clearRules();
  host_.on("PATCH", "/v2/orders/o1", HttpReply{"", -3});
  host_.reply("GET", "by_client_order_id", R"({"code": 40410000, "message": "order not found"})");
  EXPECT_EQ(client_->replaceOrder("o1", TimeInForce::gtc, "", "", "", 6).code, -3);
}

TEST_F(ClientTest, SubmitOrderWhileTheMarketIsClosedSendsOnlyWhatTheBrokerageQueues) {
  const struct {
    OrderType type;
    TimeInForce tif;
    bool sent;
  } cases[] = {{OrderType::market, TimeInForce::day, false}, {OrderType::market, TimeInForce::fok, false},
               {OrderType::market, TimeInForce::gtc, false}, {OrderType::limit, TimeInForce::day, false},
               {OrderType::market, TimeInForce::opg, true},  {OrderType::market, TimeInForce::cls, true},
               {OrderType::limit, TimeInForce::gtc, true}};
  host_.reply("POST", "/v2/orders", kOrderReply);
  // submitOrder reads this flag before sending. Time in force alone does not decide: a gtc limit
  // order goes out, while a gtc market order is held back.
  client_->marketOpen = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(textOf(c.type)) + " " + std::string(textOf(c.tif)));
    host_.clearCalls();
    const auto r = client_->submitOrder("SPY", OrderSide::buy, c.type, c.tif, 1, 400, kNone, 1);
    EXPECT_EQ(calls("POST").size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.message, "Market Close.");
      // The refusal is made by the client without reading any reply, so no time is recorded.
      EXPECT_EQ(r.time, 0);
    }
  }
}

// The market is open here, so a refusal can come from the fraction rule only. The type and the
// time in force must both fit: limit with day fails, and so does market with gtc.
TEST_F(ClientTest, SubmitOrderRefusesFractionsExceptForMarketDayOrders) {
  const struct {
    OrderType type;
    TimeInForce tif;
    bool refused;
  } cases[] = {{OrderType::limit, TimeInForce::day, true},
               {OrderType::market, TimeInForce::gtc, true},
               {OrderType::market, TimeInForce::fok, true},
               {OrderType::market, TimeInForce::day, false}};
  host_.reply("POST", "/v2/orders", kOrderReply);
  for (const auto& c : cases) {
    host_.clearCalls();
    const auto r = client_->submitOrder("SPY", OrderSide::buy, c.type, c.tif, 0.5, 400, kNone, 0.1);
    EXPECT_EQ(r.code, c.refused ? 1 : 0);
    if (c.refused) {
      EXPECT_EQ(r.message, "Fractional qty only for Market and Day order type");
      EXPECT_TRUE(host_.calls().empty());
    } else {
      ASSERT_EQ(host_.calls().size(), 1u);
      // A fraction is sent as quoted text, whereas a whole quantity goes out as a bare number,
      // such as "qty":10 in the test of an accepted order.
      EXPECT_NE(host_.calls()[0].body.find(R"("qty":"0.5")"), std::string::npos);
    }
  }
}

TEST_F(ClientTest, SubmitOrderSendsOnceWhenAccepted) {
  host_.reply("POST", "/v2/orders", kOrderReply);
  const auto r = submitMarket(10);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.id, "o1");
  ASSERT_EQ(host_.calls().size(), 1u);
  // No price members appear, because both prices were passed as kNone.
  EXPECT_EQ(host_.calls()[0].body, R"({"symbol":"SPY","qty":10,"side":"buy","type":"market","time_in_force":"day",)"
                                   R"("client_order_id":")" +
                                       idWithNumber(1) + "\"}");
}

TEST_F(ClientTest, SubmitOrderTakesTheOrderTextAsTag) {
  host_.reply("POST", "/v2/orders", kOrderReply);
  client_->submitOrder("SPY", OrderSide::sell, OrderType::market, TimeInForce::day, 1, kNone, kNone, 1, "Breakout");
  ASSERT_EQ(host_.calls().size(), 1u);
  // The tag goes between the fixed start and the number, and the number is the one an untagged
  // order would have had.
  EXPECT_EQ(clientOrderIdIn(host_.calls()[0].body), "VELTO_Breakout_" + idWithNumber(1).substr(6));
}

TEST_F(ClientTest, SubmitOrderSendsARefusedOrderOnce) {
  // The second reply would accept the order, so a wrong retry would show up as code 0 and a second
  // POST.
  host_.on("POST", "/v2/orders",
           {HttpReply{R"({"code": 40310000, "message": "insufficient buying power"})"}, HttpReply{kOrderReply}});
  const auto r = submitMarket();
  EXPECT_EQ(r.code, 40310000);
  EXPECT_EQ(r.message, "insufficient buying power");
  EXPECT_EQ(calls("POST").size(), 1u);
  EXPECT_TRUE(calls("GET").empty());  // a refusal is a known outcome: nothing to look up
}

// The order found has the symbol, side and quantity that were asked for, so it counts as this
// order and its data becomes the result. The conflict offset stays 0, as no foreign order holds
// the id.
TEST_F(ClientTest, SubmitOrderTakesOverItsOwnCopyUnderADuplicateId) {
  // A host that sent the POST twice: the first copy was placed, the second is refused.
  host_.reply("POST", "/v2/orders", R"({"code": 42210000, "message": "client_order_id must be unique"})");
  host_.reply(
      "GET", "by_client_order_id",
      R"({"id": "first", "symbol": "SPY", "side": "buy", "qty": "6", "client_order_id": ")" + idWithNumber(1) + "\"}");
  const auto r = submitMarket(6);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.id, "first");
  EXPECT_EQ(calls("POST").size(), 1u);
  EXPECT_EQ(client_->orderCounter().load().conflictOffset, 0);
}

// Each reply differs from the submitted order in just one of symbol, side and quantity, and one
// difference is enough to treat the id as taken by another order.
TEST_F(ClientTest, SubmitOrderMovesPastADuplicateIdOfAnotherOrder) {
  for (const char* other : {R"({"id": "x", "symbol": "QQQ", "side": "buy", "qty": "1"})",
                            R"({"id": "x", "symbol": "SPY", "side": "sell", "qty": "1"})",
                            R"({"id": "x", "symbol": "SPY", "side": "buy", "qty": "2"})"}) {
    SCOPED_TRACE(other);
    host_.clearRules();
    host_.clearCalls();
    // Resets the sequence and the offset, so each round starts again at number 1 and expects the
    // same second id.
    client_->orderCounter().store({});
    host_.on("POST", "/v2/orders",
             {HttpReply{R"({"code": 42210000, "message": "client_order_id must be unique"})"}, HttpReply{kOrderReply}});
    host_.reply("GET", "by_client_order_id", other);
    const auto r = submitMarket();
    EXPECT_EQ(r.code, 0);
    const auto posts = calls("POST");
    ASSERT_EQ(posts.size(), 2u);
    // The first try used sequence 1. The next takes sequence 2 and moves up by 10000, so with a
    // prefix of 102 it goes from 10200001 to 10210002. The offset is stored in the counter, so
    // later orders also start beyond the conflict.
    EXPECT_EQ(clientOrderIdIn(posts[1].body), idWithNumber(2, 10000));
    EXPECT_EQ(client_->orderCounter().load().conflictOffset, 10000);
  }
}

TEST_F(ClientTest, SubmitOrderRetriesASendThatNeverStartedUnderTheSameId) {
  // The third member marks a request that never left. No copy can have arrived, so it is sent
  // again at once, without a look-up and without using up a new number.
  host_.on("POST", "/v2/orders", {HttpReply{"", 0, true}, HttpReply{kOrderReply}});
  EXPECT_EQ(submitMarket().code, 0);
  const auto posts = calls("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(clientOrderIdIn(posts[1].body), idWithNumber(1));
  EXPECT_TRUE(calls("GET").empty());
}

TEST_F(ClientTest, SubmitOrderWithUnknownOutcomeTakesTheOrderTheBrokerageHolds) {
  // Three ways to lose the outcome: no reply, text that is not JSON, and valid JSON that is not an
  // order. In each the order may already exist, so a blind second POST could place it twice.
  for (const HttpReply& lost : {HttpReply{"", -3}, HttpReply{"<html>gateway timeout</html>"}, HttpReply{"[]"}}) {
    SCOPED_TRACE(lost.text);
    host_.clearRules();
    host_.clearCalls();
    host_.on("POST", "/v2/orders", {lost, HttpReply{kOrderReply}});
    // Must be read before the submit. The counter is not reset between rounds, so the rounds use
    // sequence 1, 2 and 3.
    const std::string firstId = idWithNumber(client_->orderCounter().load().sequence + 1);
    // This reply has no symbol, side or quantity and is still accepted: after a lost reply the id
    // alone is enough. The comparison of the three belongs to the case of a duplicate id.
    host_.reply("GET", "by_client_order_id", R"({"id": "held", "client_order_id": ")" + firstId + "\"}");
    const auto r = submitMarket();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.value.id, "held");
    EXPECT_EQ(calls("POST").size(), 1u);  // no second order
    const auto gets = calls("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].url, kLive + "/v2/orders:by_client_order_id?client_order_id=" + firstId);
  }
}

TEST_F(ClientTest, SubmitOrderAfterAServerErrorTakesTheOrderTheBrokerageHolds) {
  // Although this is a well-formed error reply, a server error does not say whether the order was
  // placed. It is therefore handled like a lost reply, unlike a refusal such as 40310000.
  host_.on("POST", "/v2/orders", {HttpReply{R"({"code": 50010000, "message": "internal server error"})"}});
  host_.reply("GET", "by_client_order_id", R"({"id": "held", "client_order_id": ")" + idWithNumber(1) + "\"}");
  const auto r = submitMarket();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.id, "held");
  EXPECT_EQ(calls("POST").size(), 1u);
}

TEST_F(ClientTest, SubmitOrderWithUnknownOutcomeSendsAgainUnderTheSameIdOnlyWhenTheBrokerageHasNoSuchOrder) {
  host_.on("POST", "/v2/orders", {HttpReply{"", -1}, HttpReply{kOrderReply}});
  // Only this answer shows that the order does not exist, which makes a second send acceptable.
  // Keeping the id means that at most one of the two copies can be placed.
  host_.reply("GET", "by_client_order_id", R"({"code": 40410000, "message": "order not found"})");
  const auto r = submitMarket();
  EXPECT_EQ(r.code, 0);
  const auto posts = calls("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(clientOrderIdIn(posts[1].body), idWithNumber(1));  // a late first copy is refused
}

TEST_F(ClientTest, TradingRequestsAreThrottledOnEitherPlanMarketDataOnlyOnTheBasicPlan) {
  // The trading interface's 200 requests a minute hold for every account; the paid data plan
  // lifts the limit of the market data only.
  host_.reply("GET", "/v2/clock", "{}");
  host_.reply("GET", "/quotes/latest", "{}");
  for (const bool paid : {true, false}) {
    SCOPED_TRACE(paid);
    settings().paidDataPlan = paid;
    // A new block for each plan, so the count starts at zero. The throttler is declared before the
    // client that holds its address and is therefore destroyed after it.
    const std::unique_ptr<Throttler> throttlerOwned =
        testing::openOrFail<Throttler>(testing::uniqueBlockName(paid ? "Paid" : "Basic"), ThrottlerPolicy{});
    Throttler& throttler = *throttlerOwned;
    ClientSetup setup = ownCounter();
    setup.throttler = &throttler;
    const std::unique_ptr<KavoryClient> clientOwned =
        testing::openOrFail<KavoryClient>(context().host, settings(), "key", "s", false, std::move(setup));
    KavoryClient& client = *clientOwned;
    KavoryDataClient data(client);
    client.getClock();
    data.getLastQuote("SPY");
    // The clock request counts on both plans. The quote request adds the second count on the basic
    // plan only.
    EXPECT_EQ(throttler.window().count, paid ? 1 : 2);
  }
}

TEST_F(ClientTest, ARateLimitAnswerIsTriedAgainAfterGrowingPauses) {
  const HttpReply limited{R"({"code": 42910000, "message": "rate limit exceeded"})"};
  host_.on("GET", "/v2/orders/o1", {limited, limited, HttpReply{R"({"id": "o1", "status": "new"})"}});
  const auto r = client_->getOrder("o1");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.status, "new");
  EXPECT_EQ(calls("GET").size(), 3u);
  // The second wait is half as long again as the first, and the third try succeeds, so three reads
  // need two waits.
  EXPECT_EQ(pauses(),
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::milliseconds(1500)}));

  host_.clearRules();
  host_.clearCalls();
  pauses().clear();
  host_.reply("GET", "/v2/orders/o1", limited.text);
  EXPECT_EQ(client_->getOrder("o1").message, "rate limit exceeded");
  EXPECT_EQ(calls("GET").size(), static_cast<std::size_t>(kRateLimitTries));
  // One wait fewer than tries, because nothing follows the last one. The rate limit answer itself
  // is then returned.
  EXPECT_EQ(pauses().size(), static_cast<std::size_t>(kRateLimitTries - 1));
}

TEST_F(ClientTest, SubmitOrderWithUnknownOutcomeSendsNothingMoreWhenTheLookUpFails) {
  // Both look-ups leave it open whether the order exists, so sending again could place it twice.
  // The accepting second POST reply is there to expose such a send.
  for (const HttpReply& lookup : {HttpReply{"", -3}, HttpReply{R"({"code": 50010000, "message": "internal"})"}}) {
    host_.clearRules();
    host_.clearCalls();
    host_.on("POST", "/v2/orders", {HttpReply{"", -3}, HttpReply{kOrderReply}});
    host_.on("GET", "by_client_order_id", lookup);
    const auto r = submitMarket();
    EXPECT_EQ(r.code, -3);
    EXPECT_EQ(r.message, "Website did not response");  // the first failure is the result
    EXPECT_EQ(calls("POST").size(), 1u);
  }
}

TEST_F(ClientTest, CancelOrderSucceedsWithTheDelete) {
  host_.reply("DELETE", "/v2/orders/o1", R"({"id": "o1", "status": "pending_cancel"})");
  const auto r = client_->cancelOrder("o1");
  EXPECT_EQ(r.code, 0);
  // A successful DELETE is final even though the status still reads pending_cancel; no look-up
  // follows.
  EXPECT_EQ(host_.calls().size(), 1u);
}

TEST_F(ClientTest, CancelOrderConfirmsAFailedDeleteUntilTheOrderIsNoLongerPending) {
  host_.reply("DELETE", "/v2/orders/o1", R"({"code": 42210000, "message": "order is not cancelable"})");
  // A failed DELETE does not settle the matter, as an earlier cancellation may be under way. The
  // client reads the order until its status leaves pending_cancel, here on the third read, and
  // that last order becomes the result.
  host_.on("GET", "/v2/orders/o1",
           {HttpReply{R"({"id": "o1", "status": "pending_cancel"})"},
            HttpReply{R"({"id": "o1", "status": "pending_cancel"})"},
            HttpReply{R"({"id": "o1", "status": "canceled", "filled_qty": "0"})"}});
  const auto r = client_->cancelOrder("o1");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.status, "canceled");
  EXPECT_EQ(calls("DELETE").size(), 1u);
  EXPECT_EQ(calls("GET").size(), 3u);
}

TEST_F(ClientTest, CancelOrderAcceptsAFilledOrder) {
  host_.on("DELETE", "/v2/orders/o1", HttpReply{"", -3});
  host_.reply("GET", "/v2/orders/o1", R"({"id": "o1", "status": "filled"})");
  // A filled order can no longer be cancelled, so its final state is handed back and the caller
  // can see the fill in the status.
  EXPECT_EQ(client_->cancelOrder("o1").value.status, "filled");
}

TEST_F(ClientTest, CancelOrderFailsForAnyOtherStatusOrAFailedLookUp) {
  for (const HttpReply& check : {HttpReply{R"({"id": "o1", "status": "new"})"}, HttpReply{"", -3}}) {
    host_.clearRules();
    host_.reply("DELETE", "/v2/orders/o1", R"({"message": "no"})");
    host_.on("GET", "/v2/orders/o1", check);
    const auto r = client_->cancelOrder("o1");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "Failed to cancel order");
    EXPECT_EQ(r.time, 0);
    // The order that was read is not passed on with the failure: the result is a fresh one with an
    // empty id.
    EXPECT_EQ(r.value.id, "");
  }
}

TEST_F(ClientTest, CancelOrderGivesUpOnAnOrderThatStaysPendingCancellation) {
  // Without a throttler nothing else would end the reads: the host's thread would hang here.
  host_.reply("DELETE", "/v2/orders/o1", R"({"message": "no"})");
  host_.reply("GET", "/v2/orders/o1", R"({"id": "o1", "status": "pending_cancel"})");
  const auto r = client_->cancelOrder("o1");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Failed to cancel order");
  EXPECT_EQ(calls("GET").size(), static_cast<std::size_t>(kPendingCancelReads));
  EXPECT_EQ(pauses().size(), static_cast<std::size_t>(kPendingCancelReads - 1));  // paced, not a burst
  EXPECT_EQ(pauses().back(), std::chrono::seconds(1));
}

TEST_F(ClientTest, RestoreRunsOnlyForTheProcessThatCreatedTheCounter) {
  const std::string name = testing::uniqueBlockName("Restore");
  int restores = 0;
  // The callback gets a client that is already usable, as the header check shows, and the counter
  // it is to fill. It stores sequence 7 with offset 10000.
  const auto restore = [&](KavoryClient& c, OrderCounter& counter) {
    ++restores;
    EXPECT_EQ(c.header(), "Content-Type:application/json\nKVRY-API-KEY-ID:k\nKVRY-API-SECRET-KEY:s");
    counter.store({7, 10000});
  };
  const auto open = [&] {
    return testing::openOrFail<KavoryClient>(context().host, settings(), "k", "s", true,
                                             ClientSetup{nullptr, name, nullptr, restore});
  };
  // The first client has to stay alive while the second opens, since that is what makes the second
  // find an existing block.
  const std::unique_ptr<KavoryClient> first = open();
  // A second login in the same process opens the block while the first still holds it.
  const std::unique_ptr<KavoryClient> secondOwned = open();
  KavoryClient& second = *secondOwned;
  EXPECT_EQ(restores, 1);
  const std::int32_t number = second.orderCounter().next();
  // The second client goes on from the values restored through the first, as both share the named
  // block. The next sequence after 7 is 8, so a prefix of 102 gives 10210008.
  EXPECT_EQ(number, second.orderCounter().datePrefix() * 100000 + 10000 + 8);
}

class ClientLogTest : public testing::HostDirTest {
 protected:
  void TearDown() override {
    // The log and the settings are shared by the whole process, so they are put back here, or
    // later tests would run with full logging and the paid plan. The base class cleans up last.
    pluginLog().setLevel(OFF);
    pluginLog().setTypeMask(0xBF);
    settings() = saved_;
    HostDirTest::TearDown();
  }
  // Copied when the fixture is constructed, before the test body changes anything.
  PluginSettings saved_ = settings();
};

TEST_F(ClientLogTest, TheSecretNeverReachesTheLog) {
  testing::FakeHost host;
  host.install();
  settings().paidDataPlan = true;
  pluginLog().setName("Kavory");
  pluginLog().setLevel(TRACE);
  // Sets all eight bits of the mask, so no type of message is filtered out and the search for the
  // secret covers all that could be written.
  pluginLog().setTypeMask(0xFF);
  host.on("POST", "/v2/orders", {HttpReply{"", -3}, HttpReply{kOrderReply}});
  host.reply("DELETE", "/v2/orders", "oops");
  host.reply("GET", "/v2/orders/o1", R"({"status": "new"})");
  host.reply("GET", "/v2/account", R"({"code": 40110000, "message": "request is not authorized"})");
  {
    // The inner block destroys both clients before the log is closed, so whatever they write on
    // the way out is searched too. The calls cover an error reply, a lost reply, a failed
    // cancellation and a data request.
    const std::unique_ptr<KavoryClient> clientOwned =
        testing::openOrFail<KavoryClient>(context().host, settings(), "key", "s3cr3t", false, ownCounter());
    KavoryClient& client = *clientOwned;
    KavoryDataClient data(client);
    client.getAccount();
    client.submitOrder("SPY", OrderSide::buy, OrderType::limit, TimeInForce::day, 1, 5, kNone, 1);
    client.cancelOrder("o1");
    data.getLastQuote("SPY");
  }
  pluginLog().close();
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  std::stringstream text;
  text << std::ifstream(files[0]).rdbuf();
  // These two checks show that requests and replies really were logged. Without them an empty file
  // would pass the search for the secret.
  EXPECT_NE(text.str().find("--> " + settings().liveUrl + "/v2/account"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("request is not authorized"), std::string::npos);
  EXPECT_EQ(text.str().find("s3cr3t"), std::string::npos) << text.str();
  EXPECT_EQ(host.transferProblems(), "");
}

}  // namespace
}  // namespace kavory
