// The proxy link against a stub proxy in this process: registration, requests and their
// waits, the reader's filtering of broadcasts, heartbeats and the silence rule.
#include "plugin/stream/velto_websocket_proxy_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "stream_test_support.h"
#include "stub_proxy.h"

namespace kavory::testing {
namespace {

using velto::websocket::ProxyReader;
using velto::websocket::SubscribeReply;
using velto::websocket::VeltoWebsocketProxyClient;
using velto::websocket::WebsocketProxyCallback;

// A link with a reader that writes down every callback, started and stopped around the link's
// registration as the stream does it.
class RecordingClient : public VeltoWebsocketProxyClient, public WebsocketProxyCallback {
 public:
  explicit RecordingClient(velto::websocket::ProxyClientSetup setup)
      : VeltoWebsocketProxyClient(HostRecorder::errorFn(), HostRecorder::progressFn(), std::move(setup)) {}

  bool connect() {
    reader.stop();
    if (!VeltoWebsocketProxyClient::connect()) return false;
    reader.start();
    return true;
  }
  bool closeWs(std::uint32_t id) {
    reader.stop();
    return VeltoWebsocketProxyClient::closeWs(id);
  }
  void shutdown() {
    reader.stop();
    if (serverPid() != 0) unregisterClient();
  }
  bool readerRunning() const { return reader.running(); }

  void onReset() override { note("reset"); }
  void onWsOpened(std::uint32_t id) override { note("opened " + std::to_string(id)); }
  void onWsClosed(std::uint32_t id) override { note("closed " + std::to_string(id)); }
  void onWsError(std::uint32_t id, const char* text, std::uint32_t length) override {
    note("error " + std::to_string(id) + " " + (text ? std::string(text, length) : "-"));
  }
  void onWsData(std::uint32_t id, const char* data, std::uint32_t length, std::uint32_t remaining) override {
    note("data " + std::to_string(id) + " " + std::string(data, length) + " " + std::to_string(remaining));
    while (holdInData) std::this_thread::yield();
  }

  // Returns a copy taken under the lock, because the reader thread may add events while the test
  // thread looks at them.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Compares whole entries, so the expected text must include the trailing remaining count of a
  // data event, as in "data 5 tick 3 0".
  bool saw(const std::string& event) const {
    for (const std::string& e : events())
      if (e == event) return true;
    return false;
  }

  std::atomic<bool> holdInData{false};  // a reader that falls behind
  ProxyReader reader{*this, *this};

 private:
  void note(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class ProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override { HostRecorder::instance().reset(); }
  // The stub proxy is a local of the test body and is already gone here. The client is shut down
  // before the recorder is reset, so that nothing it still reports can spill into the next test.
  void TearDown() override {
    if (client) client->shutdown();
    HostRecorder::instance().reset();
  }

  // Uses the value of `names` at the time of the call, so a test that wants fresh queues must
  // change `names` first. The clock and the pause counter are shared with the client, which lets
  // the test move the one and read the other.
  std::shared_ptr<RecordingClient> makeClient(bool idleWait = true) {
    velto::websocket::ProxyClientSetup setup = stubSetup(names, clock, attachPauses);
    setup.idleWait = idleWait;
    client = std::make_shared<RecordingClient>(std::move(setup));
    client->setLog(log.function());
    return client;
  }
  // Every progress call moves the clock a second on, so waits run out without waiting.
  void timeFliesDuringWaits() {
    // The clock is captured as a shared pointer of its own, so the function stays valid however
    // long the recorder keeps it.
    HostRecorder::instance().onProgress([c = clock] { c->advance(1000); });
  }
  // Waits for the "opened" event as well as for the answer to openWs(), since the notice comes
  // separately through the reader. After that the client knows the websocket as its own and passes
  // its data on. A failed step is recorded but does not stop the test, and the returned id may
  // then be 0.
  std::uint32_t connectAndOpen() {
    EXPECT_TRUE(client->connect());
    const auto [id, isNew] = client->openWs("ws://127.0.0.1:1/v2/iex");
    EXPECT_TRUE(eventually([&] { return client->saw("opened " + std::to_string(id)); }));
    return id;
  }

  QueueNames names = QueueNames::unique();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<std::atomic<int>> attachPauses = std::make_shared<std::atomic<int>>(0);
  LogRecorder log;
  // Declared last and so destroyed first, ahead of the log whose function it was given.
  std::shared_ptr<RecordingClient> client;
};

TEST_F(ProxyClientTest, ConnectRegistersUnderItsName) {
  StubProxy proxy(names);
  makeClient();
  ASSERT_TRUE(client->connect());
  EXPECT_EQ(client->serverPid(), proxy.pid());
  ASSERT_EQ(proxy.count(MessageType::Register), 1u);
  EXPECT_EQ(proxy.requestsOf(MessageType::Register)[0].text, "Kavory");
  EXPECT_TRUE(log.contains("Proxy server connected, pid=" + std::to_string(proxy.pid())));
  // The queues existed before the client looked, so the first attempt succeeded without a pause.
  EXPECT_EQ(*attachPauses, 0);
}

TEST_F(ProxyClientTest, RegistersOnlyOnceTheProxyNamesItselfTheOwner) {
  // A starting proxy skips what was published before it began to read.
  StubProxy proxy(names, 0, false);
  makeClient();
  std::atomic<bool> connected{false};
  std::thread connecting([&] {
    HostRecorder::instance().hostIsThisThread();
    connected = client->connect();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(proxy.count(MessageType::Register), 0u);
  proxy.nameOwner();
  connecting.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(proxy.count(MessageType::Register), 1u);
}

TEST_F(ProxyClientTest, RegistrationFailuresAreShownWithTheirReason) {
  struct Case {
    std::optional<std::uint8_t> status;
    std::string errorText;
    std::string shown;
  };
  // No status means that the stub never answers and the wait has to run out; status 2 is a
  // refusal, whose own text must be shown in place of the general one.
  const std::vector<Case> cases = {
      {std::nullopt, "", "Unable to connect to websocket_proxy. timeout"},
      {2, "Client table full", "Client table full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Each round gets its own queues, so nothing left from the round before can answer this one.
    names = QueueNames::unique();
    StubProxy proxy(names);
    proxy.script([&](StubProxy::Answers& a) {
      a.registerStatus = c.status;
      a.registerError = c.errorText;
    });
    makeClient();
    // Only the unanswered case needs the clock moved; the refusal arrives by itself.
    if (!c.status) timeFliesDuringWaits();
    EXPECT_FALSE(client->connect());
    EXPECT_EQ(client->serverPid(), 0u);
    EXPECT_FALSE(client->readerRunning());
    EXPECT_TRUE(HostRecorder::instance().shown(c.shown));
    // Ended while this round's stub still exists, and before the next round replaces the client.
    client->shutdown();
    HostRecorder::instance().reset();
  }
}

TEST_F(ProxyClientTest, MissingQueuesFailAfterTheirAttempts) {
  // The proxy's process name is this test's own, so a proxy runs: it is given the attempts of
  // one still starting.
  makeClient();
  EXPECT_FALSE(client->connect());
  EXPECT_FALSE(client->readerRunning());  // no thread polls for a proxy that is not there
  EXPECT_EQ(*attachPauses, 15);
  EXPECT_TRUE(HostRecorder::instance().shown("Failed to launch websocket_proxy. server_queue_ not ready"));
  EXPECT_TRUE(log.contains("Failed to spawn websocket proxy"));

  // The broadcast queue alone: the request queue is tried once.
  HostRecorder::instance().reset();
  *attachPauses = 0;
  velto::websocket::ByteQueue events(1024, names.event);
  EXPECT_FALSE(client->connect());
  EXPECT_FALSE(client->readerRunning());
  EXPECT_EQ(*attachPauses, 0);
  EXPECT_TRUE(HostRecorder::instance().shown("Failed to launch websocket_proxy. client_req_queue not ready"));
}

TEST_F(ProxyClientTest, AProxyThatRunsButIsSlowToMakeItsQueuesIsWaitedFor) {
  // Its queues appear at the eighth pause, past the five that a proxy which is not running gets.
  std::optional<StubProxy> proxy;
  velto::websocket::ProxyClientSetup setup = stubSetup(names, clock);
  int pauses = 0;
  setup.attachPause = [&](std::chrono::milliseconds) {
    if (++pauses == 8) proxy.emplace(names);
  };
  client = std::make_shared<RecordingClient>(std::move(setup));
  client->setLog(log.function());
  ASSERT_TRUE(client->connect());
  EXPECT_EQ(pauses, 8);
  EXPECT_EQ(client->serverPid(), proxy->pid());
  EXPECT_TRUE(HostRecorder::instance().messages().empty());
}

TEST_F(ProxyClientTest, UrlsUpTo255CharactersAreSent) {
  StubProxy proxy(names);
  makeClient();
  ASSERT_TRUE(client->connect());
  const std::string limit = "ws://h/" + std::string(255 - 7, 'a');
  EXPECT_NE(client->openWs(limit).first, 0u);
  EXPECT_EQ(client->openWs(limit + "a"), (std::pair<std::uint32_t, bool>{0, false}));
  EXPECT_TRUE(HostRecorder::instance().shown("URL is to long. limit is 255 character"));
  // Still one request: the address that was too long was turned down before anything was sent.
  ASSERT_EQ(proxy.count(MessageType::Open), 1u);
  EXPECT_EQ(proxy.requestsOf(MessageType::Open)[0].text, limit);
}

TEST_F(ProxyClientTest, OpenNeedsARegistrationAndReportsAFailedOpen) {
  StubProxy proxy(names);
  proxy.script([](StubProxy::Answers& a) {
    a.openStatus = 2;
    a.openError = "Client 42 not found";
  });
  makeClient();
  EXPECT_EQ(client->openWs("ws://h/v2/iex").first, 0u);  // not registered: nothing is sent
  EXPECT_EQ(proxy.count(MessageType::Open), 0u);
  ASSERT_TRUE(client->connect());
  EXPECT_EQ(client->openWs("ws://h/v2/iex").first, 0u);
  EXPECT_TRUE(HostRecorder::instance().shown("Client 42 not found"));

  proxy.script([](StubProxy::Answers& a) { a.openStatus = std::nullopt; });
  timeFliesDuringWaits();
  EXPECT_EQ(client->openWs("ws://h/v2/iex").first, 0u);
  EXPECT_TRUE(log.contains("open ws timedout"));
}

TEST_F(ProxyClientTest, OnlyItsOwnWebsocketsReachTheCallback) {
  StubProxy proxy(names);
  makeClient();
  ASSERT_TRUE(client->connect());
  // Any process id but this one will do: the notice names its initiator, and the client takes a
  // websocket as its own only when that is itself.
  const std::uint32_t other = platform::currentProcessId() + 1;
  proxy.openNotice(77, other);  // another client's websocket
  proxy.data(77, "not mine");
  proxy.error(77, "nor this");
  proxy.closeNotice(77);
  // Records are read in order, so once the last of the four has been logged, the log lines of the
  // three before it are there too.
  ASSERT_TRUE(eventually([&] { return log.contains("Ws closed. socket not found. id=77"); }));
  EXPECT_TRUE(log.contains("handleWsOPen, initiator=" + std::to_string(other)));
  EXPECT_TRUE(log.contains("Ws data. socket not found. id=77"));
  EXPECT_TRUE(log.contains("Ws error. socket not found. id=77 err=nor this"));
  EXPECT_TRUE(client->events().empty());

  const std::uint32_t id = connectAndOpen();
  // The websocket id is right, but the record carries another process id than the proxy the client
  // registered with.
  proxy.data(id, "from an earlier proxy", 0, proxy.pid() + 1);  // its records are skipped
  proxy.data(id, "part", 4);
  // An empty error text reaches the callback as a null pointer, which the recorder writes as "-".
  proxy.error(id, "");
  proxy.error(id, "refused");
  proxy.closeNotice(id);
  const std::string ws = std::to_string(id);
  // Five events: opened, data, two errors and closed. The record with the other process id would
  // have made a sixth.
  ASSERT_TRUE(eventually([&] { return client->events().size() == 5; }));
  EXPECT_EQ(client->events(), (std::vector<std::string>{"opened " + ws, "data " + ws + " part 4", "error " + ws + " -",
                                                        "error " + ws + " refused", "closed " + ws}));
}

TEST_F(ProxyClientTest, RecordsReachAParkingOrPollingReaderWithOrWithoutTheProxysWakeUp) {
  // A proxy from before the wake-ups makes none: a reader that would park polls instead.
  const struct {
    bool wakeups;
    bool idleWait;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("wake-ups ") + (c.wakeups ? "made" : "none") + ", KavoryIdleWait " +
                 (c.idleWait ? "1" : "0"));
    names = QueueNames::unique();
    StubProxy proxy(names, 0, true, c.wakeups);
    makeClient(c.idleWait);
    const std::uint32_t id = connectAndOpen();
    for (int i = 0; i < 20; ++i) {
      proxy.data(id, "tick " + std::to_string(i));
      ASSERT_TRUE(
          eventually([&] { return client->saw("data " + std::to_string(id) + " tick " + std::to_string(i) + " 0"); }));
    }
    client->shutdown();
    client.reset();
  }
}

TEST_F(ProxyClientTest, ReaderLappedByTheBroadcastsGetsOnlyWholeRecordsAndLogsItsLoss) {
#if defined(__SANITIZE_THREAD__)
  // The stub proxy's two threads write over what the other wrote a ring earlier, unsynchronised
  // by design of the ring (the reader's copy is checked, but the writers' overlap is real); the
  // thread sanitizer reports exactly that.
  GTEST_SKIP() << "the ring's writers overwrite one another's old records unsynchronised by design";
#endif
  StubProxy proxy(names);
  makeClient();
  const std::uint32_t id = connectAndOpen();
  client->holdInData = true;
  proxy.data(id, "first");
  ASSERT_TRUE(eventually([&] { return client->saw("data " + std::to_string(id) + " first 0"); }));
  // Two rings' worth of records of several lengths while the reader is held in its callback.
  for (int i = 0; i < 40000; ++i) proxy.data(id, std::string(1 + i % 90, 'x'));
  client->holdInData = false;
  EXPECT_TRUE(eventually([&] {
    proxy.data(id, "newest");
    return client->saw("data " + std::to_string(id) + " newest 0");
  }));
  // Nothing but what the proxy wrote, whole: no record cut by a later lap, none made of the
  // middle of others.
  const std::string prefix = "data " + std::to_string(id) + " ";
  for (const std::string& event : client->events()) {
    if (event.rfind("data ", 0) != 0) continue;
    ASSERT_EQ(event.rfind(prefix, 0), 0u) << event;
    const std::string text = event.substr(prefix.size(), event.size() - prefix.size() - 2);
    EXPECT_TRUE(text == "first" || text == "newest" ||
                (!text.empty() && text.size() <= 90 && text.find_first_not_of('x') == std::string::npos))
        << event;
    EXPECT_EQ(event.substr(event.size() - 2), " 0") << event;
  }
  EXPECT_TRUE(log.contains("Broadcast queue lapped this client: ")) << "the loss is logged with its count";
  EXPECT_TRUE(client->saw("reset")) << "the stream starts over, as after a reconnect";
}

TEST_F(ProxyClientTest, RecordsTooShortForWhatTheyAnnounceAreSkipped) {
  StubProxy proxy(names);
  makeClient();
  const std::uint32_t id = connectAndOpen();
  const auto field = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  const std::string header = std::string(1, '\x06') + '\0';          // type Data, status
  proxy.raw(std::string(1, '\x06'));                                 // not even a whole header
  proxy.raw(header + field(id));                                     // no length fields
  proxy.raw(header + field(id) + field(1000) + field(0) + "short");  // announces more than it holds
  proxy.raw(std::string(1, '\x02') + '\0' + "open notice cut short");
  proxy.raw(std::string(1, '\x07') + '\0' + field(id) + field(64));  // error text missing
  proxy.raw(std::string(1, '\x63') + '\0');                          // unknown type
  proxy.data(id, "whole");
  ASSERT_TRUE(eventually([&] { return client->events().size() == 2; }));
  EXPECT_EQ(client->events().back(), "data " + std::to_string(id) + " whole 0");
}

TEST_F(ProxyClientTest, SilentProxyIsGivenUpAfter15SecondsAndFoundAgain) {
  StubProxy proxy(names);
  makeClient();
  const std::uint32_t id = connectAndOpen();
  ASSERT_TRUE(proxy.waitForRequests(MessageType::Heartbeat, 1));  // idle clients beat

  proxy.setHeartbeats(false);
  // A beat read after the clock moves on would restart the count, so the reader is made to pass
  // every beat first: records are read in order, and a marker after a pause comes after the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  proxy.data(id, "marker");
  ASSERT_TRUE(eventually([&] { return client->saw("data " + std::to_string(id) + " marker 0"); }));
  std::atomic<bool> othersBeating{true};
  std::thread other([&] {  // a proxy started after this one died, on the same queues
    while (othersBeating) {
      proxy.data(999, "", 0, proxy.pid() + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  clock->advance(14000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client->serverPid(), proxy.pid());
  clock->advance(1100);
  EXPECT_TRUE(eventually([&] { return client->saw("closed " + std::to_string(id)); }));
  EXPECT_EQ(client->serverPid(), 0u);
  EXPECT_TRUE(eventually([&] { return !client->readerRunning(); }));  // its reader ended with it
  EXPECT_TRUE(log.contains("Server " + std::to_string(proxy.pid()) + " heatbeat timeout. now="));
  othersBeating = false;
  other.join();

  // The client beat just before it gave up (its beat comes first in a turn of its reader); the
  // stub reads requests on a thread of its own, which on a loaded machine may not have come to it.
  ASSERT_TRUE(proxy.waitUntilAllRead());
  const std::size_t beats = proxy.count(MessageType::Heartbeat);
  clock->advance(2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(proxy.count(MessageType::Heartbeat), beats);  // an unregistered client is quiet

  proxy.setHeartbeats(true);
  ASSERT_TRUE(client->connect());
  EXPECT_NE(client->openWs("ws://h/v2/iex").first, 0u);
  EXPECT_EQ(proxy.count(MessageType::Register), 2u);
  EXPECT_EQ(client->serverPid(), proxy.pid());
}

TEST_F(ProxyClientTest, AnsweredCloseEndsTheRegistration) {
  StubProxy proxy(names);
  makeClient();
  const std::uint32_t id = connectAndOpen();
  // An answered close does more than close the websocket: it also stops the reader and sends
  // Unregister, so the client must connect again before its next use.
  EXPECT_TRUE(client->closeWs(id));
  EXPECT_EQ(client->serverPid(), 0u);
  EXPECT_FALSE(client->readerRunning());
  EXPECT_TRUE(proxy.waitForRequests(MessageType::Unregister, 1));
  EXPECT_TRUE(log.contains("Unregistered, pid=" + std::to_string(client->pid())));

  // Not registered any more: nothing to close, and no wait.
  EXPECT_FALSE(client->closeWs(id));
  // The second closeWs() sent no request.
  EXPECT_EQ(proxy.count(MessageType::Close), 1u);
}

TEST_F(ProxyClientTest, UnansweredCloseKeepsTheRegistration) {
  StubProxy proxy(names);
  proxy.script([](StubProxy::Answers& a) { a.closeStatus = std::nullopt; });
  makeClient();
  const std::uint32_t id = connectAndOpen();
  // Called only after the websocket is open, so that just the wait for the close runs on the fast
  // clock.
  timeFliesDuringWaits();
  EXPECT_FALSE(client->closeWs(id));
  EXPECT_TRUE(log.contains("Close ws timedout"));
  // Without an answer the websocket may still be open at the proxy, so the client stays
  // registered.
  EXPECT_EQ(client->serverPid(), proxy.pid());
}

TEST_F(ProxyClientTest, SubscribeTellsWhetherTheSymbolWasAlreadyStreamed) {
  StubProxy proxy(names);
  makeClient();
  const std::uint32_t id = connectAndOpen();
  EXPECT_EQ(client->subscribe(id, "SPY,BRK.B", velto::websocket::kAllKinds), SubscribeReply::Answered);
  const ClientRequest sent = proxy.requestsOf(MessageType::Subscribe).at(0);
  EXPECT_EQ(sent.symbol, "SPY") << "the first of the list";
  EXPECT_EQ(sent.wsId, id);
  EXPECT_EQ(sent.text, "qt SPY,BRK.B");

  proxy.script([](StubProxy::Answers& a) { a.alreadySubscribed = true; });
  EXPECT_EQ(client->subscribe(id, "SPY", velto::websocket::kQuotes), SubscribeReply::AlreadySubscribed);

  // A refusal is an answer too: the brokerage's reply (or its absence) decides.
  proxy.script([](StubProxy::Answers& a) { a.subscribeStatus = 2; });
  EXPECT_EQ(client->subscribe(id, "SPY", velto::websocket::kQuotes), SubscribeReply::Answered);

  proxy.script([](StubProxy::Answers& a) { a.subscribeStatus = std::nullopt; });
  timeFliesDuringWaits();
  EXPECT_EQ(client->subscribe(id, "QQQ", velto::websocket::kQuotes), SubscribeReply::NoReply);
  EXPECT_TRUE(log.contains("Subscribe QQQ timedout"));
}

// A client held back while others fill the request ring: its record is overwritten by a record
// already answered "subscribed", which must not pass for its own answer.
TEST_F(ProxyClientTest, RequestOverwrittenByOtherClientsBeforeItsAnswerFails) {
#if defined(__SANITIZE_THREAD__)
  // Other writers overwrite the waiting record unsynchronised, by design of the ring; the
  // thread sanitizer reports exactly that.
  GTEST_SKIP() << "the ring's overwriting of a waiting record is unsynchronised by design";
#endif
  StubProxy proxy(names);
  makeClient();
  const std::uint32_t id = connectAndOpen();
  proxy.script([](StubProxy::Answers& a) { a.subscribeStatus = std::nullopt; });
  // 512-byte records line up with the 64 KiB ring: after one lap a record starts exactly on
  // the waiting one.
  const std::string text = "SPY," + std::string(512 - sizeof(velto::websocket::SubscribeMessage) - 4, 'x');
  // The waiting call plays the host's thread; this one plays other clients.
  auto reply = std::async(std::launch::async, [&] {
    HostRecorder::instance().hostIsThisThread();
    return client->subscribe(id, text, velto::websocket::kQuotes);
  });
  ASSERT_TRUE(proxy.waitForRequests(MessageType::Subscribe, 1));

  ByteQueue requests(names.request);
  for (std::uint32_t written = 0; written <= requests.size(); written += 512) {
    velto::websocket::writeRecord<velto::websocket::SubscribeMessage>(requests, 4242, MessageType::Subscribe, text,
                                                                      [](velto::websocket::SubscribeMessage& r) {
                                                                        r.header.status = 1;
                                                                        r.already_subscribed = 1;
                                                                      });
  }
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get(), SubscribeReply::NoReply);
  EXPECT_TRUE(log.contains("Subscribe SPY request overwritten on the request queue before its answer was read"));
}

}  // namespace
}  // namespace kavory::testing
