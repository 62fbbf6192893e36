// The market-data stream client with recorded stream texts: opening and authentication through
// a stub proxy that plays the brokerage's part, message handling into the symbol stores, error
// counting, subscriptions and reopening.
#include "plugin/stream/kavory_md_ws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../core/log_dir_fixture.h"
#include "platform/clock.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/stream/stream_messages.h"
#include "stream_test_support.h"
#include "stub_proxy.h"

namespace kavory::testing {
namespace {

constexpr char kConnected[] = R"([{"T":"success","msg":"connected"}])";
constexpr char kAuthenticated[] = R"([{"T":"success","msg":"authenticated"}])";

std::string subscriptionReply(const std::string& trades, const std::string& quotes) {
  return R"([{"T":"subscription","trades":[)" + trades + R"(],"quotes":[)" + quotes + R"(],"bars":[]}])";
}

// A REST reply as the data client reads it.
template <class T>
Response<T> restReply(const std::string& text) {
  Response<T> out;
  readReply(text, out);
  return out;
}

class StreamClientTest : public HostDirTest {
 protected:
  void SetUp() override {
    HostDirTest::SetUp();
    HostRecorder::instance().reset();
    saved = settings();
    settings().paidDataPlan = true;
    settings().priceType = 0;
    proxy = std::make_unique<StubProxy>(names);
    // The brokerage: greets a new websocket, accepts the key, confirms what is asked.
    proxy->onRequest([this](StubProxy& p, const ClientRequest& r) {
      if (r.type == MessageType::Open && greet) p.data(r.wsId, kConnected);
      if (r.type == MessageType::Send && r.text.find("\"auth\"") != std::string::npos && acceptKey)
        p.data(r.wsId, kAuthenticated);
      if (r.type != MessageType::Subscribe) return;
      if (const auto reply = brokerageReply()) p.data(r.wsId, reply(r.symbol));
    });
    // Counts the Data records the reader has finished with, so that a test reads the stores only
    // after the reader is done writing them.
    velto::websocket::ProxyClientSetup setup = stubSetup(names, clock);
    setup.dataHandled = [counter = handledParts] { counter->fetch_add(1); };
    stream =
        std::make_unique<KavoryMdWs>(HostRecorder::errorFn(), HostRecorder::progressFn(), settings(), std::move(setup));
    stream->setEndpoint("ws://127.0.0.1:1/v2/iex", "KEY", "SECRET-VALUE");
  }
  void TearDown() override {
    stream.reset();
    proxy.reset();
    settings() = saved;
    pluginLog().setLevel(OFF);
    pluginLog().close();
    HostRecorder::instance().reset();
    HostDirTest::TearDown();
  }

  void timeFliesDuringWaits() {
    HostRecorder::instance().onProgress([c = clock] { c->advance(1000); });
  }
  void openAndSubscribe(const std::string& symbol) {
    ASSERT_TRUE(stream->open());
    ASSERT_TRUE(stream->subscribe(symbol, false));
  }
  // Sends a message in `parts` parts on the current websocket and waits until the reader thread
  // has handled every Data record written so far, these and any before them: a count taken
  // when the call starts could still miss the last record of the subscription's reply, and
  // that record's count would then pass for one of these.
  void feed(const std::string& text, std::size_t parts = 1) {
    const std::size_t step = text.size() / parts;
    for (std::size_t i = 0; i < parts; ++i) {
      const std::size_t length = i + 1 == parts ? text.size() - i * step : step;
      proxy->data(stream->wsId(), std::string_view(text).substr(i * step, length),
                  static_cast<std::uint32_t>(text.size() - i * step - length));
    }
    ASSERT_TRUE(eventually([&] { return handled() >= proxy->dataRecordsSent(); }));
  }
  std::vector<std::string> sent(MessageType type) const {
    std::vector<std::string> texts;
    for (const ClientRequest& r : proxy->requestsOf(type)) texts.push_back(r.text);
    return texts;
  }

  QueueNames names = QueueNames::unique();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::size_t handled() const { return handledParts->load(); }

  std::unique_ptr<StubProxy> proxy;
  std::shared_ptr<std::atomic<std::size_t>> handledParts = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<KavoryMdWs> stream;
  PluginSettings saved;
  // The brokerage's reply to a subscription; none for nullptr.
  void confirmWith(std::function<std::string(const std::string&)> reply) {
    std::lock_guard<std::mutex> lock(brokerageMutex);
    confirm = std::move(reply);
  }
  std::function<std::string(const std::string&)> brokerageReply() {
    std::lock_guard<std::mutex> lock(brokerageMutex);
    return confirm;
  }

  std::atomic<bool> greet{true};
  std::atomic<bool> acceptKey{true};
  std::mutex brokerageMutex;
  std::function<std::string(const std::string&)> confirm = [](const std::string& symbol) {
    return subscriptionReply("", "\"" + symbol + "\"");
  };
};

TEST_F(StreamClientTest, GreetingIsAnsweredWithTheKeyAndAuthenticates) {
  pluginLog().setLevel(TRACE);
  pluginLog().setTypeMask(0xFF);
  ASSERT_TRUE(stream->open());
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
  EXPECT_EQ(stream->wsId(), proxy->defaultWsId());
  EXPECT_EQ(sent(MessageType::Send),
            (std::vector<std::string>{R"({"action":"auth","key":"KEY","secret":"SECRET-VALUE"})"}));

  pluginLog().close();
  std::string logText;
  for (const auto& file : logFiles())
    for (const std::string& line : lines(file)) logText += line + "\n";
  EXPECT_NE(logText.find("Authenticating..."), std::string::npos);
  EXPECT_NE(logText.find("Authenticated."), std::string::npos);
  EXPECT_EQ(logText.find("SECRET-VALUE"), std::string::npos) << logText;
}

TEST_F(StreamClientTest, JoiningAnAuthenticatedWebsocketNeedsNoKey) {
  proxy->script([](StubProxy::Answers& a) { a.openIsNew = false; });
  greet = false;
  ASSERT_TRUE(stream->open());
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
  EXPECT_TRUE(sent(MessageType::Send).empty());
}

TEST_F(StreamClientTest, JoiningWhileAnotherClientsAuthenticationIsAnsweredOpens) {
  // The proxy answers "not new" once the websocket is connected, perhaps before the other
  // client is authenticated; that client's "authenticated" reaches this one before the answer.
  greet = false;
  // The stub waits on the reader's count of handled records, not on the stream itself: the
  // stream may be gone (the test over) while the stub's thread still answers.
  proxy->script([handled = handledParts](StubProxy::Answers& a) {
    a.openIsNew = false;
    a.beforeAnswer = [handled](StubProxy& p, const ClientRequest& r) {
      if (r.type != MessageType::Open) return;
      const std::size_t before = handled->load();
      p.data(r.wsId, R"([{"T":"success","msg":"authenticated"}])");
      eventually([&] { return handled->load() > before; });
    };
  });
  EXPECT_TRUE(stream->open());
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
}

TEST_F(StreamClientTest, UnansweredKeyLeavesTheStreamOpening) {
  acceptKey = false;
  // Time runs out only for the wait for the key's acceptance, and slowly enough that the
  // proxy's heartbeats keep the link alive meanwhile.
  HostRecorder::instance().onProgress([this] {
    if (stream->state() != StreamState::Opening || stream->wsId() == 0) return;
    clock->advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(stream->open());
  EXPECT_EQ(stream->state(), StreamState::Opening);
  stream->ensureOpen();  // no reopen from Opening
  EXPECT_FALSE(stream->latestQuote("SPY"));
  EXPECT_EQ(proxy->count(MessageType::Open), 1u);
}

TEST_F(StreamClientTest, QuotesAndTradesGoIntoTheirSymbolsStores) {
  openAndSubscribe("SPY");
  feed(R"([{"T":"q","S":"SPY","ap":101.5,"as":3,"bp":101.25,"bs":7},)"
       R"({"T":"q","S":"SPY","ap":102.5,"as":4,"bp":102.25,"bs":8},)"
       R"({"T":"q","S":"QQQ","ap":9,"bp":8},{"T":"t","S":"SPY","p":102.4,"s":100}])");
  const std::optional<Quote> quote = stream->latestQuote("SPY");
  ASSERT_TRUE(quote);
  EXPECT_DOUBLE_EQ(quote->ap, 102.5);
  EXPECT_EQ(quote->as, 4);
  EXPECT_DOUBLE_EQ(quote->bp, 102.25);
  EXPECT_EQ(quote->bs, 8);
  EXPECT_FALSE(stream->latestQuote("QQQ"));  // no entry: nothing stored
  EXPECT_FALSE(stream->latestTrade("SPY"));  // trades were not asked for

  settings().priceType = 2;
  ASSERT_TRUE(stream->subscribe("SPY", false));
  EXPECT_EQ(sent(MessageType::Subscribe).back(), "qt SPY");
  feed(R"([{"T":"t","S":"SPY","p":102.4,"s":100,"x":"V"}])");
  const std::optional<Trade> trade = stream->latestTrade("SPY");
  ASSERT_TRUE(trade);
  EXPECT_DOUBLE_EQ(trade->p, 102.4);
  EXPECT_EQ(trade->s, 100);
}

// The reader thread looks the symbols up in a copy of the map of its own: a change of the map
// reaches it by the next message.
TEST_F(StreamClientTest, SymbolsThatJoinOrLeaveAreFollowedFromTheNextMessage) {
  openAndSubscribe("SPY");
  const std::string both = R"([{"T":"q","S":"SPY","ap":1,"bp":1},{"T":"q","S":"QQQ","ap":2,"bp":1}])";
  feed(both);
  EXPECT_FALSE(stream->latestQuote("QQQ"));
  ASSERT_TRUE(stream->subscribe("QQQ", false));
  feed(both);
  ASSERT_TRUE(stream->latestQuote("QQQ"));
  EXPECT_DOUBLE_EQ(stream->latestQuote("QQQ")->ap, 2);

  // Cleared and subscribed again: the new store is written, not the one that went.
  stream->clearSubscriptions();
  feed(both);
  ASSERT_TRUE(stream->subscribe("SPY", false));
  EXPECT_FALSE(stream->latestQuote("SPY"));
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":1}])");
  ASSERT_TRUE(stream->latestQuote("SPY"));
  EXPECT_DOUBLE_EQ(stream->latestQuote("SPY")->ap, 3);
}

TEST_F(StreamClientTest, SeededRecordsAreStoredForSubscribedSymbolsOnly) {
  openAndSubscribe("SPY");
  Quote seeded;
  seeded.ap = 5;
  seeded.as = 2;
  seeded.bp = 4.5;
  seeded.bs = 9;
  stream->storeQuote("SPY", seeded);
  stream->storeQuote("QQQ", seeded);
  const std::optional<Quote> quote = stream->latestQuote("SPY");
  ASSERT_TRUE(quote);
  EXPECT_EQ(std::tie(quote->ap, quote->as, quote->bp, quote->bs), std::tie(seeded.ap, seeded.as, seeded.bp, seeded.bs));
  EXPECT_FALSE(stream->hasSubscription("QQQ"));

  // A seed fetched while the stream delivered does not take the price back.
  feed(R"([{"T":"q","S":"SPY","ap":6,"as":1,"bp":5.5,"bs":1}])");
  stream->storeQuote("SPY", seeded);
  ASSERT_TRUE(stream->latestQuote("SPY"));
  EXPECT_DOUBLE_EQ(stream->latestQuote("SPY")->ap, 6);
}

TEST_F(StreamClientTest, MessageInPartsIsParsedOnceWhenComplete) {
  openAndSubscribe("SPY");
  const std::string text = R"([{"T":"q","S":"SPY","ap":7,"bp":6}])";
  feed(text.substr(0, 20));  // a cut message does not parse and is dropped whole
  EXPECT_FALSE(stream->latestQuote("SPY"));
  feed(text, 3);
  ASSERT_TRUE(stream->latestQuote("SPY"));
  EXPECT_DOUBLE_EQ(stream->latestQuote("SPY")->ap, 7);
}

TEST_F(StreamClientTest, FrameTooLongForOneRecordArrivesWhole) {
  openAndSubscribe("SPY");
  // Thousands of bytes: the proxy cuts it into several Data records.
  std::string text = "[";
  for (int i = 0; i < 60; ++i) text += R"({"T":"q","S":"SPY","ap":)" + std::to_string(100 + i) + R"(,"bp":1},)";
  text += R"({"T":"q","S":"SPY","ap":999,"bp":1}])";
  ASSERT_GT(text.size(), velto::websocket::kMaxDataPerRecord * 2);
  proxy->data(stream->wsId(), text);
  ASSERT_TRUE(eventually([&] {
    const std::optional<Quote> q = stream->latestQuote("SPY");
    return q && q->ap == 999;
  }));
}

TEST_F(StreamClientTest, ErrorElementIsShownAndStopsItsMessage) {
  openAndSubscribe("SPY");
  feed(R"([{"T":"error","code":405,"msg":"symbol limit exceeded"},{"T":"q","S":"SPY","ap":1,"bp":1}])");
  EXPECT_FALSE(stream->latestQuote("SPY"));  // which shows what the reader saw
  EXPECT_TRUE(HostRecorder::instance().shown("symbol limit exceeded (405)"));
  feed("not json at all");
  feed(R"([{"no kind":1},7,{"T":"q","S":"SPY","ap":2,"bp":1}])");
  ASSERT_TRUE(stream->latestQuote("SPY"));
  EXPECT_DOUBLE_EQ(stream->latestQuote("SPY")->ap, 2);
}

TEST_F(StreamClientTest, MalformedMessagesChangeNothing) {
  openAndSubscribe("SPY");
  const std::string deep(100000, '[');
  const std::vector<std::string> texts = {"",
                                          "[",
                                          "]",
                                          "{}",
                                          "null",
                                          "[1,2,3]",
                                          deep,
                                          R"([{"T":7}])",
                                          R"([{"T":"q"}])",
                                          R"([{"T":"q","S":5}])",
                                          R"([{"T":"q","S":"SPX","ap":1}])",
                                          R"([{"T":"subscription","quotes":{"SPY":1}}])",
                                          R"([{"T":"success","msg":7}])",
                                          R"([{"T":"q","S":"SPY","ap":1)",
                                          "\xff\xfe[]"};
  for (const std::string& text : texts) feed(text);
  EXPECT_FALSE(stream->latestQuote("SPY"));
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
  // Members of the wrong kind are not read.
  feed(R"([{"T":"q","S":"SPY","ap":"12.5","bp":true,"as":1.5,"bs":"7"}])");
  const std::optional<Quote> quote = stream->latestQuote("SPY");
  ASSERT_TRUE(quote);
  EXPECT_DOUBLE_EQ(quote->ap, 12.5);
  EXPECT_DOUBLE_EQ(quote->bp, 0);
  EXPECT_EQ(quote->as, 0);
  EXPECT_EQ(quote->bs, 7);
}

// One reader serves a quote or trade object over REST and on the stream: each case reads the
// same through both. On the stream it follows a whole record of other values, which must not
// stand in for a member the case lacks or cannot be read.
TEST_F(StreamClientTest, QuoteAndTradeMembersReadAsOverRest) {
  openAndSubscribe("SPY");
  settings().priceType = 2;
  ASSERT_TRUE(stream->subscribe("SPY", false));  // trades too
  const auto onStream = [](const char* kind, const std::string& before, const std::string& members) {
    const std::string head = std::string(R"({"T":")") + kind + R"(","S":"SPY")";
    return "[" + head + "," + before + "}," + head + (members.empty() ? "" : ",") + members + "}]";
  };

  struct QuoteCase {
    std::string members;
    double ap, bp;
    std::int32_t as, bs;
  };
  const QuoteCase quotes[] = {
      {R"("ap":101.5,"as":3,"bp":101.25,"bs":7,"t":"2021-02-08T14:59:49Z")", 101.5, 101.25, 3, 7},
      {R"("ap":"101.5","as":"3","bp":"101.25","bs":"7")", 101.5, 101.25, 3, 7},
      {R"("ap":"12.5 USD","bp":" 0.5e1")", 12.5, 5, 0, 0},  // the leading number, as the C library reads it
      {"", 0, 0, 0, 0},
      {R"("as":3,"bs":7)", 0, 0, 3, 7},
      {R"("ap":null,"bp":true,"as":1.5,"bs":4294967296)", 0, 0, 0, 0},
      {R"("ap":{},"bp":[1],"as":"x","bs":false)", 0, 0, 0, 0},
      {R"("ap":"","bp":"bid")", 0, 0, 0, 0},
      {R"("ap":"nan","bp":"inf")", 0, 0, 0, 0},
      {R"("ap":"-Infinity","bp":"1e999")", 0, 0, 0, 0},
      {R"("ap":-101.5,"as":3,"bp":"-0.01")", 0, 0, 3, 0},
  };
  for (const QuoteCase& c : quotes) {
    SCOPED_TRACE(c.members);
    const auto rest = restReply<LatestQuote>(R"({"symbol":"SPY","quote":{)" + c.members + "}}");
    ASSERT_EQ(rest.code, 0);
    feed(onStream("q", R"("ap":555,"as":5,"bp":554,"bs":6)", c.members));
    const std::optional<Quote> streamed = stream->latestQuote("SPY");
    ASSERT_TRUE(streamed);
    for (const Quote& q : {rest.value.quote, *streamed}) {
      EXPECT_DOUBLE_EQ(q.ap, c.ap);
      EXPECT_DOUBLE_EQ(q.bp, c.bp);
      EXPECT_EQ(q.as, c.as);
      EXPECT_EQ(q.bs, c.bs);
    }
    EXPECT_EQ(streamed->time, rest.value.quote.time);  // which the status line ages
  }
  EXPECT_EQ(restReply<LatestQuote>(R"({"quote":{)" + quotes[0].members + "}}").value.quote.time, 1612796389);

  struct TradeCase {
    std::string members;
    double p;
    std::int32_t s;
  };
  const TradeCase trades[] = {
      {R"("p":102.4,"s":100,"i":52983525029461,"x":"V","z":"C","t":"2021-02-08T14:59:49.5Z")", 102.4, 100},
      {R"("p":"102.4","s":"100")", 102.4, 100},
      {R"("s":100)", 0, 100},
      {R"("p":null,"s":null)", 0, 0},
      {R"("p":false,"s":[])", 0, 0},
      {R"("p":"NaN","s":"12.9")", 0, 12},
      {R"("p":"INFINITY","s":-3)", 0, -3},
      {R"("p":-102.4,"s":5)", 0, 5},
  };
  for (const TradeCase& c : trades) {
    SCOPED_TRACE(c.members);
    const auto rest = restReply<LatestTrade>(R"({"symbol":"SPY","trade":{)" + c.members + "}}");
    ASSERT_EQ(rest.code, 0);
    feed(onStream("t", R"("p":777,"s":9)", c.members));
    const std::optional<Trade> streamed = stream->latestTrade("SPY");
    ASSERT_TRUE(streamed);
    for (const Trade& t : {rest.value.trade, *streamed}) {
      EXPECT_DOUBLE_EQ(t.p, c.p);
      EXPECT_EQ(t.s, c.s);
    }
    EXPECT_EQ(streamed->time, rest.value.trade.time);
  }
}

TEST_F(StreamClientTest, ElevenErrorsWithoutDataCloseTheStream) {
  openAndSubscribe("SPY");
  const std::uint32_t id = stream->wsId();
  for (int i = 0; i < 10; ++i) proxy->error(id, "lost frame");
  proxy->data(id, "[]");  // data in between starts the count again
  for (int i = 0; i < 10; ++i) proxy->error(id, "lost frame");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream->deliverEvents();
  EXPECT_EQ(proxy->count(MessageType::Close), 0u);
  EXPECT_EQ(stream->state(), StreamState::Authenticated);

  proxy->error(id, "lost frame");
  ASSERT_TRUE(eventually([&] { return stream->state() == StreamState::Closed; }));
  EXPECT_EQ(proxy->count(MessageType::Close), 0u) << "the host's thread closes it, at its next call";
  // The reader posts the close just after it moved the state: a host call may come between the
  // two and find nothing yet, and the next one closes it.
  ASSERT_TRUE(eventually([&] {
    stream->deliverEvents();
    return stream->serverPid() == 0u;
  }));
  EXPECT_TRUE(eventually([&] { return proxy->count(MessageType::Close) == 1u; }));
}

TEST_F(StreamClientTest, BasicPlanTradesReplaceQuotesOfASymbol) {
  settings().paidDataPlan = false;
  openAndSubscribe("SPY");
  EXPECT_EQ(sent(MessageType::Subscribe).back(), "q SPY");
  settings().priceType = 2;
  confirmWith([](const std::string& symbol) { return subscriptionReply("\"" + symbol + "\"", ""); });
  ASSERT_TRUE(stream->subscribe("SPY", true));
  EXPECT_EQ(sent(MessageType::Unsubscribe), (std::vector<std::string>{"qt SPY"}));
  EXPECT_EQ(sent(MessageType::Subscribe).back(), "t SPY");

  const std::size_t before = proxy->count(MessageType::Subscribe);
  EXPECT_TRUE(stream->subscribe("SPY", false));  // already there: nothing is sent
  EXPECT_EQ(proxy->count(MessageType::Subscribe), before);
}

TEST_F(StreamClientTest, BasicPlanQuotesGivenUpForTradesAreNotServedAndAskedForAgain) {
  settings().paidDataPlan = false;
  openAndSubscribe("SPY");
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":2}])");
  ASSERT_TRUE(stream->latestQuote("SPY"));

  settings().priceType = 2;
  confirmWith([](const std::string& symbol) { return subscriptionReply("\"" + symbol + "\"", ""); });
  ASSERT_TRUE(stream->subscribe("SPY", false));
  // The brokerage no longer streams the quotes: the last one would stay frozen.
  EXPECT_FALSE(stream->latestQuote("SPY"));

  settings().priceType = 0;
  confirmWith([](const std::string& symbol) { return subscriptionReply("", "\"" + symbol + "\""); });
  ASSERT_TRUE(stream->subscribe("SPY", false));
  EXPECT_EQ(sent(MessageType::Subscribe).back(), "q SPY");
  feed(R"([{"T":"q","S":"SPY","ap":5,"bp":4}])");
  const std::optional<Quote> quote = stream->latestQuote("SPY");
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->ap, 5);
}

TEST_F(StreamClientTest, SubscriptionIsConfirmedOnlyByItsOwnSymbol) {
  ASSERT_TRUE(stream->open());
  confirmWith([](const std::string&) { return subscriptionReply("\"SPYG\"", "\"SPYG\",\"XSPY\""); });
  // Once the reply has been read (the stub sends it after the proxy's answer), the wait runs out.
  const std::size_t before = proxy->dataRecordsSent();
  HostRecorder::instance().onProgress([this, before] {
    if (handled() > before) clock->advance(1000);
  });
  EXPECT_FALSE(stream->subscribe("SPY", false));
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
  EXPECT_TRUE(stream->hasSubscription("SPY"));

  // A reply to someone else's subscription may come first; the symbol's own reply still counts.
  HostRecorder::instance().onProgress(nullptr);
  proxy->onRequest([](StubProxy& p, const ClientRequest& r) {
    if (r.type != MessageType::Subscribe) return;
    p.data(r.wsId, subscriptionReply("", "\"QQQ\""));
    p.data(r.wsId, subscriptionReply("", "\"QQQ\",\"" + r.symbol + "\""));
  });
  EXPECT_TRUE(stream->subscribe("IWM", false));
}

TEST_F(StreamClientTest, SymbolStreamedForAnotherClientIsConfirmedAtOnceAndTakesNoSeed) {
  ASSERT_TRUE(stream->open());
  proxy->script([](StubProxy::Answers& a) { a.alreadySubscribed = true; });
  confirmWith(nullptr);  // the brokerage is not asked, so it does not reply
  EXPECT_TRUE(stream->subscribe("SPY", false));
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
  // Which kinds stream is the other client's to say: a seed of a kind that never streams
  // would be served as live for ever. What streams is taken.
  Quote seeded;
  seeded.ap = 100.1;
  seeded.bp = 100;
  stream->storeQuote("SPY", seeded);
  EXPECT_FALSE(stream->latestQuote("SPY"));
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":2}])");
  EXPECT_TRUE(stream->latestQuote("SPY"));
}

TEST_F(StreamClientTest, PaidPlanTradesForASymbolStreamedForQuotesEndTheQuotesSubscriptionFirst) {
  // The proxy counts the symbol, not its kinds: asked for again, it would answer "already
  // subscribed" and never pass the trades on.
  openAndSubscribe("SPY");
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":2}])");
  settings().priceType = 2;
  confirmWith([](const std::string& symbol) { return subscriptionReply("\"" + symbol + "\"", "\"" + symbol + "\""); });
  ASSERT_TRUE(stream->subscribe("SPY", false));
  EXPECT_EQ(sent(MessageType::Unsubscribe), (std::vector<std::string>{"qt SPY"}));
  const auto requests = proxy->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].type, MessageType::Unsubscribe);
  EXPECT_EQ(requests.back().text, "qt SPY");
}

TEST_F(StreamClientTest, AWebsocketClosedWhileTheSubscriptionIsAnsweredStaysClosed) {
  openAndSubscribe("SPY");
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":2}])");
  KavoryMdWs* observed = stream.get();
  proxy->script([observed](StubProxy::Answers& a) {
    a.alreadySubscribed = true;
    a.beforeAnswer = [observed](StubProxy& p, const ClientRequest& r) {
      if (r.type != MessageType::Subscribe) return;
      p.closeNotice(r.wsId);
      eventually([&] { return observed->state() == StreamState::Closed; });
    };
  });
  confirmWith(nullptr);
  EXPECT_FALSE(stream->subscribe("QQQ", false));
  // Marked subscribed, the dead stream would serve its last prices and never reopen.
  EXPECT_EQ(stream->state(), StreamState::Closed);
  proxy->script([](StubProxy::Answers& a) {
    a.alreadySubscribed = false;
    a.beforeAnswer = nullptr;
  });
  confirmWith([](const std::string& symbol) { return subscriptionReply("", "\"" + symbol + "\""); });
  stream->ensureOpen();
  EXPECT_FALSE(stream->latestQuote("SPY"));
  EXPECT_EQ(proxy->count(MessageType::Open), 2u);
}

TEST_F(StreamClientTest, PricesFromBeforeARefusedReopenAreNotServed) {
  openAndSubscribe("SPY");
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":2}])");
  proxy->closeNotice(stream->wsId());
  ASSERT_TRUE(eventually([&] { return stream->state() == StreamState::Closed; }));
  proxy->script([](StubProxy::Answers& a) { a.openStatus = 2; });
  stream->ensureOpen();  // the reopen is refused and the stream stays opening
  EXPECT_EQ(stream->state(), StreamState::Opening);
  EXPECT_FALSE(stream->latestQuote("SPY"));  // the quote from before the close, never again
}

TEST_F(StreamClientTest, UnansweredSubscriptionRemovesTheSymbol) {
  ASSERT_TRUE(stream->open());
  proxy->script([](StubProxy::Answers& a) { a.subscribeStatus = std::nullopt; });
  timeFliesDuringWaits();
  EXPECT_FALSE(stream->subscribe("SPY", false));
  EXPECT_FALSE(stream->hasSubscription("SPY"));
}

TEST_F(StreamClientTest, ClosedStreamIsToldOnTheHostsNextCallAndReopensAndResubscribes) {
  openAndSubscribe("SPY");
  feed(R"([{"T":"q","S":"SPY","ap":3,"bp":2}])");
  proxy->closeNotice(stream->wsId());
  ASSERT_TRUE(eventually([&] { return stream->state() == StreamState::Closed; }));
  EXPECT_FALSE(HostRecorder::instance().shown("Websocket disconnected")) << "the reader shows nothing itself";
  EXPECT_FALSE(stream->latestQuote("SPY"));  // neither a price from before nor a reopen
  EXPECT_EQ(proxy->count(MessageType::Open), 1u);
  // The reader posts its notice just after it moved the state: if the call above came between
  // the two, the next one shows it.
  ASSERT_TRUE(eventually([&] {
    stream->deliverEvents();
    return !HostRecorder::instance().messages().empty();
  }));
  EXPECT_EQ(HostRecorder::instance().messages(), (std::vector<std::string>{"Websocket disconnected"}));

  stream->ensureOpen();
  EXPECT_TRUE(HostRecorder::instance().shown("Websocket reopened."));
  EXPECT_EQ(proxy->count(MessageType::Open), 2u);
  EXPECT_EQ(proxy->count(MessageType::Subscribe), 2u);
  EXPECT_EQ(stream->state(), StreamState::Authenticated);
  EXPECT_FALSE(stream->latestQuote("SPY"));  // the quote from before is not served
  feed(R"([{"T":"q","S":"SPY","ap":4,"bp":3}])");

  stream->closeByUser();
  EXPECT_EQ(proxy->count(MessageType::Close), 1u);
  stream->ensureOpen();
  ASSERT_TRUE(stream->latestQuote("SPY"));  // the newest stored quote, no reopening
  EXPECT_EQ(proxy->count(MessageType::Open), 2u);
  EXPECT_EQ(stream->state(), StreamState::ClosedByUser);
}

// Logout meets the reader handling the websocket's close, and a new login's key meets the
// reader answering a greeting: the stream is left closed by the user every time, or a later
// price read would reopen it. Under the thread sanitizer a race shows here.
TEST_F(StreamClientTest, LogoutMeetingTheWebsocketsCloseLeavesTheStreamClosedByTheUser) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    stream->setEndpoint("ws://127.0.0.1:1/v2/iex", "KEY" + std::to_string(i), "SECRET" + std::to_string(i));
    ASSERT_TRUE(stream->open());
    proxy->data(stream->wsId(), kConnected);
    proxy->closeNotice(stream->wsId());
    stream->closeByUser();
    stream->ensureOpen();
    EXPECT_EQ(stream->state(), StreamState::ClosedByUser);
  }
  EXPECT_EQ(stream->url(), "ws://127.0.0.1:1/v2/iex");
}

TEST(StreamMessages, SubscriptionListsAreSearchedForTheSymbolItself) {
  struct Case {
    const char* reply;
    bool listed;
  };
  const Case cases[] = {
      {R"({"T":"subscription","quotes":["SPY"]})", true},
      {R"({"T":"subscription","trades":["AAPL","SPY"],"quotes":[]})", true},
      {R"({"T":"subscription","quotes":["SPYG"],"trades":["XSPY"]})", false},
      {R"({"T":"subscription","bars":["SPY"]})", false},
      {R"({"T":"subscription","quotes":"SPY"})", false},
      {R"({"T":"subscription","quotes":[1,null,"spy"]})", false},
  };
  for (const Case& c : cases) {
    rapidjson::Document d;
    d.Parse(c.reply);
    EXPECT_EQ(subscriptionListsSymbol(d, "SPY"), c.listed) << c.reply;
  }
}

TEST(StreamMessages, TextsAreCompactAndEscaped) {
  EXPECT_EQ(authMessage("K\"1", "S\\2"), R"({"action":"auth","key":"K\"1","secret":"S\\2"})");
  EXPECT_EQ(subscribeMessage("BRK.B", false, true), R"({"action":"subscribe","quotes":["BRK.B"]})");
  EXPECT_EQ(unsubscribeMessage("F"), R"({"action":"unsubscribe","trades":["F"],"quotes":["F"]})");
}

// Another program or machine holds the key's stream: the stream says so once, prices come from
// REST (the stream is not authenticated), and it is tried again after a pause that grows.
TEST_F(StreamClientTest, AStreamHeldElsewhereIsToldOnceAndTriedAgainAfterGrowingPauses) {
  acceptKey = false;
  std::atomic<bool> limited{true};
  proxy->onRequest([&](StubProxy& p, const ClientRequest& r) {
    if (r.type == MessageType::Open) p.data(r.wsId, kConnected);
    if (r.type != MessageType::Send || r.text.find("\"auth\"") == std::string::npos) return;
    if (!limited) {
      p.data(r.wsId, kAuthenticated);
      return;
    }
    p.data(r.wsId, R"([{"T":"error","code":406,"msg":"connection limit exceeded"}])");
    p.closeNotice(r.wsId);
  });
  const auto held = [] {
    std::size_t count = 0;
    for (const std::string& m : HostRecorder::instance().messages())
      count += m.find("held by another program or machine") != std::string::npos ? 1 : 0;
    return count;
  };
  EXPECT_FALSE(stream->open());
  EXPECT_TRUE(stream->heldElsewhere());
  EXPECT_EQ(stream->state(), StreamState::Closed) << "price reads try it again";
  EXPECT_EQ(held(), 1u);
  for (const std::string& m : HostRecorder::instance().messages()) {
    EXPECT_EQ(m.find("(406)"), std::string::npos) << m;
    EXPECT_NE(m, "Websocket disconnected");
  }

  // Not before the pause is over; then again, and the next pause is longer.
  stream->ensureOpen();
  EXPECT_EQ(proxy->count(MessageType::Open), 1u);
  clock->advance(5000);
  stream->ensureOpen();
  ASSERT_TRUE(
      eventually([&] { return proxy->count(MessageType::Open) == 2u && stream->state() == StreamState::Closed; }));
  clock->advance(5000);
  stream->ensureOpen();
  EXPECT_EQ(proxy->count(MessageType::Open), 2u) << "the second pause is longer";
  EXPECT_EQ(held(), 1u) << "told once";

  limited = false;
  clock->advance(5000);
  stream->ensureOpen();
  ASSERT_TRUE(eventually([&] { return stream->state() == StreamState::Authenticated; }));
  EXPECT_FALSE(stream->heldElsewhere());
}

}  // namespace
}  // namespace kavory::testing
