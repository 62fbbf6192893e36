// Shared websockets: one connection per URL for every client, counted subscriptions, the
// broadcast of what arrives, the ends of connections, and what the log shows of sent texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy_fixture.h"
#include "test_client.h"  // fingerprint
#include "velto_websocket_proxy/symbol_lists.h"

namespace velto::websocket::testing {
namespace {

constexpr Millis kWait{10000};

// A loopback port whose kernel accepts connections that nobody ever reads or answers: a
// websocket handshake with it hangs until the connecting side gives up.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v2/iex"; }

 private:
  int fd_;
  int port_ = 0;
};

class ProxyWebsocketsTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    startSimulator();
    // At debug the log shows what arrives on the stream too, which some cases wait for.
    proxy = startProxy({"-l", "debug"});
  }

  // Registers every client and opens the stream URL for each; the websocket id.
  unsigned openForAll(std::initializer_list<Client*> clients) {
    unsigned id = 0;
    for (Client* client : clients) {
      EXPECT_NE(client->registerWithProxy(), 0u);
      const unsigned opened = client->openWebsocket(sim->streamUrl());
      EXPECT_NE(opened, 0u);
      EXPECT_TRUE(id == 0 || opened == id) << "every client shares the one websocket";
      id = opened;
    }
    return id;
  }

  std::size_t timesReceived(const std::string& text) const {
    const auto texts = sim->receivedTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  std::unique_ptr<ProxyProcess> proxy;
};

TEST_F(ProxyWebsocketsTest, TwoClientsOpeningOneUrlShareOneConnection) {
  Client first, second;
  ASSERT_NE(first.registerWithProxy(), 0u);
  ASSERT_NE(second.registerWithProxy(), 0u);

  const auto opened = words(first.ask("open " + sim->streamUrl()));
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[2], "1") << "a new websocket";
  EXPECT_EQ(opened[3], "1") << "the opened notice of a new websocket precedes its reply";
  ASSERT_TRUE(first.authenticateStream(static_cast<unsigned>(std::stoul(opened[1]))));
  const auto joined = words(second.ask("open " + sim->streamUrl()));
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_EQ(joined[1], opened[1]) << "the same websocket id";
  EXPECT_EQ(joined[2], "0") << "it was already connected";
  EXPECT_EQ(joined[3], "1") << "the opened notice for the joining client precedes its reply";
  EXPECT_EQ(sim->streamConnections(), 1u);
  EXPECT_EQ(std::stoul(opened[1]), static_cast<unsigned>(proxy->selfPid()) * 10000u + 1);

  ASSERT_EQ(sim->sendToAll("[{\"T\":\"success\",\"msg\":\"both\"}]"), 1);
  EXPECT_EQ(firstWord(first.ask("frame 0 both 10000")), "ok");
  EXPECT_EQ(firstWord(second.ask("frame 0 both 10000")), "ok");
}

// The proxy writes the stream's messages itself, per kind: a kind goes out for its first
// client and stops with its last one, and a client's kinds leave with it.
TEST_F(ProxyWebsocketsTest, EachKindOfASymbolIsAskedForByItsFirstClientAndEndsWithItsLast) {
  Client first, second;
  const unsigned ws = openForAll({&first, &second});
  const std::string id = std::to_string(ws);

  EXPECT_EQ(first.ask("subscribe " + id + " q AAPL"), "ok 0");
  // Counted once the main loop read the stream's confirmation, not when it reached the log.
  ASSERT_TRUE(waitForLog("Subscription confirmed by the stream.")) << "confirmed";
  EXPECT_EQ(second.ask("subscribe " + id + " qt AAPL"), "ok 0") << "trades are new";
  EXPECT_TRUE(waitUntil(kWait, [&] { return second.ask("subscribe " + id + " q AAPL") == "ok 1"; }))
      << "nothing new once the stream confirmed it";
  EXPECT_EQ(first.ask("unsubscribe " + id + " q AAPL"), "ok") << "the second client still streams quotes";
  EXPECT_EQ(first.ask("unsubscribe " + id + " q MSFT"), "ok") << "never subscribed";
  EXPECT_EQ(first.ask("subscribe " + id + " t MSFT,AAPL"), "ok 0");
  ASSERT_TRUE(waitUntil(kWait, [&] { return timesReceived(R"({"action":"subscribe","trades":["MSFT"]})") == 1; }));
  EXPECT_EQ(timesReceived(R"({"action":"subscribe","quotes":["AAPL"]})"), 1u);
  EXPECT_EQ(timesReceived(R"({"action":"subscribe","trades":["AAPL"]})"), 1u);

  // The second client leaves; only AAPL's quotes were its alone.
  EXPECT_EQ(second.ask("close " + id), "ok");
  ASSERT_TRUE(waitUntil(kWait, [&] { return timesReceived(R"({"action":"unsubscribe","quotes":["AAPL"]})") == 1; }));
  EXPECT_EQ(first.ask("unsubscribe " + id + " qt MSFT,AAPL"), "ok");
  ASSERT_TRUE(
      waitUntil(kWait, [&] { return timesReceived(R"({"action":"unsubscribe","trades":["MSFT","AAPL"]})") == 1; }));
  EXPECT_EQ(first.ask("subscribe " + id + " x AAPL"), "fail") << "no kind";
  EXPECT_EQ(second.ask("subscribe " + id + " q AAPL"), "fail") << "a client that left the websocket";
}

// A host that follows a thousand symbols logs out in a few records while another host keeps
// the websocket: every symbol is unsubscribed, in a few messages.
TEST_F(ProxyWebsocketsTest, AThousandSymbolsLeaveInAFewRecordsAndAFewMessages) {
  Client leaving, staying;
  const unsigned ws = openForAll({&leaving, &staying});
  const std::string id = std::to_string(ws);
  std::vector<std::string> symbols;
  for (int i = 0; i < 1000; ++i) symbols.push_back("S" + std::to_string(i));
  const std::vector<std::string> lists = symbolLists(symbols);
  ASSERT_LE(lists.size(), 10u);
  for (const std::string& list : lists) ASSERT_EQ(leaving.ask("subscribe " + id + " q " + list), "ok 0");
  ASSERT_EQ(staying.ask("subscribe " + id + " qt S999"), "ok 0");
  for (const std::string& list : lists) ASSERT_EQ(leaving.ask("unsubscribe " + id + " q " + list), "ok");

  std::vector<std::string> unsubscribes;
  ASSERT_TRUE(waitUntil(kWait, [&] {
    unsubscribes.clear();
    std::size_t symbolsLeft = 0;
    for (const std::string& text : sim->receivedTexts()) {
      if (text.rfind(R"({"action":"unsubscribe")", 0) != 0) continue;
      unsubscribes.push_back(text);
      for (std::size_t at = text.find("\"S"); at != std::string::npos; at = text.find("\"S", at + 1)) ++symbolsLeft;
    }
    return symbolsLeft == 999;
  }));
  EXPECT_LE(unsubscribes.size(), 10u);
  for (const std::string& text : unsubscribes) EXPECT_EQ(text.find("\"S999\""), std::string::npos) << "still streamed";
}

// One client answers the stream's greeting; the others are answered once it authenticated the
// websocket, and what they asked for before goes out then. Another key gets a websocket of
// its own.
TEST_F(ProxyWebsocketsTest, ClientsJoinAWebsocketOnceItIsAuthenticatedAndOnlyWithTheSameKey) {
  Client first, second, other;
  for (Client* client : {&first, &second, &other}) ASSERT_NE(client->registerWithProxy(), 0u);
  const auto opened = words(first.ask("open " + sim->streamUrl()));
  ASSERT_EQ(opened.size(), 4u);
  const std::string id = opened[1];
  EXPECT_EQ(first.ask("subscribe " + id + " q AAPL"), "ok 0") << "kept until the websocket is authenticated";

  // The second client's open waits while the first one authenticates.
  auto joined = std::async(std::launch::async, [&] { return words(second.ask("open " + sim->streamUrl())); });
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  EXPECT_EQ(timesReceived(R"({"action":"subscribe","quotes":["AAPL"]})"), 0u);
  ASSERT_TRUE(first.authenticateStream(static_cast<unsigned>(std::stoul(id))));
  const auto answer = joined.get();
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[1], id);
  EXPECT_EQ(answer[2], "0") << "joins an authenticated websocket";
  EXPECT_EQ(answer[3], "1") << "its opened notice came first";
  ASSERT_TRUE(waitUntil(kWait, [&] { return timesReceived(R"({"action":"subscribe","quotes":["AAPL"]})") == 1; }));

  // Another authentication on the shared websocket never reaches the stream.
  EXPECT_EQ(second.ask("send " + id + " " + kStreamAuth), "ok");
  EXPECT_TRUE(waitForLog("Authentication on ws id=" + id + " already under way or made; not sent again\n"));
  const auto texts = sim->receivedTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find(R"("action":"auth")") != std::string::npos; }),
            1);
  EXPECT_TRUE(waitUntil(kWait, [&] { return second.ask("subscribe " + id + " q AAPL") == "ok 1"; }))
      << "in place once the stream's reply confirmed it";

  const auto separate = words(other.ask("open " + sim->streamUrl() + " another-key"));
  ASSERT_EQ(separate.size(), 4u);
  EXPECT_NE(separate[1], id);
  EXPECT_EQ(separate[2], "1");
  EXPECT_TRUE(waitUntil(kWait, [&] { return sim->streamConnections() == 2; }));
}

// An authentication the stream refuses is the answer of every client waiting to join.
TEST_F(ProxyWebsocketsTest, ARefusedAuthenticationFailsTheWaitingOpensAndTheNextOpenTriesAnew) {
  Client first, second;
  for (Client* client : {&first, &second}) ASSERT_NE(client->registerWithProxy(), 0u);
  const unsigned ws = first.openWebsocket(sim->streamUrl(), false);
  ASSERT_NE(ws, 0u);
  const std::string id = std::to_string(ws);
  ASSERT_EQ(firstWord(first.ask("frame " + id + " connected 10000")), "ok");
  auto joined = std::async(std::launch::async, [&] { return second.ask("open " + sim->streamUrl()); });
  ASSERT_EQ(joined.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(first.ask("send " + id + R"( {"action":"auth","key":"DEMOKEY","secret":"wrong"})"), "ok");
  EXPECT_EQ(joined.get(), "fail The market-data stream refused the authentication: auth failed (402)");

  const auto reopened = words(second.ask("open " + sim->streamUrl()));
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_NE(reopened[1], id) << "a websocket of its own, which it authenticates";
  EXPECT_EQ(reopened[2], "1");
}

TEST_F(ProxyWebsocketsTest, AWebsocketStaysOpenUntilItsLastClientClosesIt) {
  Client first, second;
  const unsigned ws = openForAll({&first, &second});
  const std::string id = std::to_string(ws);

  EXPECT_EQ(first.ask("close " + id), "ok");
  EXPECT_TRUE(waitForLog("WS client " + std::to_string(first.pid()) + " removed from ws id=" + id + "\n"));
  EXPECT_EQ(sim->streamConnections(), 1u);
  ASSERT_EQ(sim->sendToAll("[{\"T\":\"success\",\"msg\":\"still here\"}]"), 1);
  EXPECT_EQ(firstWord(second.ask("frame " + id + " still 10000")), "ok");

  EXPECT_EQ(second.ask("close " + id), "ok");
  EXPECT_TRUE(waitForLog("Close ws " + sim->streamUrl() + "\n"));
  EXPECT_TRUE(waitUntil(kWait, [&] { return sim->streamConnections() == 0; }));
  EXPECT_EQ(second.ask("closed " + id + " 300"), "timeout") << "no closed notice for a websocket its clients left";

  // Gone from both maps: the next open makes a new websocket.
  const auto reopened = words(first.ask("open " + sim->streamUrl()));
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_EQ(std::stoul(reopened[1]), ws + 1);
  EXPECT_EQ(reopened[2], "1");
}

TEST_F(ProxyWebsocketsTest, AServerThatDropsTheConnectionEndsTheWebsocketForEveryClient) {
  Client first, second;
  const unsigned ws = openForAll({&first, &second});
  const std::string id = std::to_string(ws);

  ASSERT_EQ(sim->dropAll(), 1);
  EXPECT_EQ(first.ask("closed " + id + " 10000"), "ok");
  EXPECT_EQ(second.ask("closed " + id + " 10000"), "ok");
  EXPECT_TRUE(waitForLog("ws " + id + " closed\n"));
  EXPECT_TRUE(waitForLog("Remove websocket id=" + id + "\n"));

  const auto reopened = words(second.ask("open " + sim->streamUrl()));
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_EQ(std::stoul(reopened[1]), ws + 1) << "a new websocket, not the ended one";
  EXPECT_EQ(reopened[2], "1");
  EXPECT_TRUE(waitUntil(kWait, [&] { return sim->streamConnections() == 1; }));
}

// Frames longer than a queue record travel as several Data records; those around the
// record and fragment sizes matter most.
TEST_F(ProxyWebsocketsTest, LongFramesReachEveryClientByteForByte) {
  Client clients[3];
  const unsigned ws = openForAll({&clients[0], &clients[1], &clients[2]});
  ASSERT_NE(ws, 0u);
  for (const std::size_t length : {1u, 1006u, 1007u, 1008u, 4096u, 4097u, 10000u, 70000u}) {
    const std::string marker = "#" + std::to_string(length) + "#";
    std::string text = marker;
    for (std::size_t i = text.size(); i < length; ++i) text += static_cast<char>('a' + (i * 7 + length) % 26);
    text.resize(std::max(length, marker.size()));
    ASSERT_EQ(sim->sendToAll(text), 1) << length;
    std::ostringstream expected;
    expected << "ok " << text.size() << ' ' << std::hex << fingerprint(text);
    for (Client& client : clients) {
      EXPECT_EQ(client.ask("frame " + std::to_string(ws) + " " + marker + " 10000"), expected.str()) << length;
    }
  }
  for (Client& client : clients) {
    const auto frames = words(client.ask("frames"));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], "0") << "every record's remaining continued its frame";
  }
}

TEST_F(ProxyWebsocketsTest, AFailedSendIsAnsweredAndBroadcastAsAnError) {
  Client client, stranger;
  const unsigned ws = openForAll({&client});
  ASSERT_EQ(stranger.ask("attach"), "ok");

  EXPECT_EQ(client.ask("send 12345 hello"), "fail");
  EXPECT_EQ(client.ask("error 12345 Failed 10000"), "ok Failed to send message. Websocket not found. id=12345");
  EXPECT_EQ(stranger.ask("send " + std::to_string(ws) + " hello"), "fail");
  EXPECT_EQ(client.ask("error " + std::to_string(ws) + " Failed 10000"),
            "ok Failed to send message. Client not found. pid=" + std::to_string(stranger.pid()));
  EXPECT_EQ(client.ask("send " + std::to_string(ws) + " hello"), "ok");
  EXPECT_TRUE(waitUntil(kWait, [&] { return timesReceived("hello") == 1; }));
}

TEST_F(ProxyWebsocketsTest, AnOpenThatCannotSucceedIsRefusedWithItsReason) {
  Client client, stranger;
  ASSERT_NE(client.registerWithProxy(), 0u);
  ASSERT_EQ(stranger.ask("attach"), "ok");
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:notaport/v2/iex", "the port is not a number"},
      {"ws://127.0.0.1:1/v2/iex", "Failed to open websocket ws://127.0.0.1:1/v2/iex"},  // nobody listens
  };
  for (const Case& c : cases) {
    const std::string reply = client.ask("open " + c.url);
    EXPECT_EQ(reply.rfind("fail ", 0), 0u) << reply;
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
  }
  EXPECT_EQ(stranger.ask("open " + sim->streamUrl()), "fail Client " + std::to_string(stranger.pid()) + " not found");

  // The proxy serves on.
  EXPECT_NE(client.openWebsocket(sim->streamUrl()), 0u);
  EXPECT_TRUE(proxy->running());
}

TEST_F(ProxyWebsocketsTest, TheLogMasksTheSecretOfTheAuthenticationText) {
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  const unsigned ws = client.openWebsocket(sim->streamUrl(), false);
  ASSERT_NE(ws, 0u);
  const std::string auth = kStreamAuth;

  EXPECT_EQ(client.ask("send " + std::to_string(ws) + " " + auth), "ok");
  EXPECT_EQ(firstWord(client.ask("frame " + std::to_string(ws) + " authenticated 10000")), "ok")
      << "the server got the real secret";
  EXPECT_TRUE(waitForLog(R"(--> {"action":"auth","key":"DEMOKEY","secret":"***"})"));
  EXPECT_EQ(log().find("DEMOSECRET"), std::string::npos);
}

// The proxy's main loop never waits on one connection: while one client's open hangs in its
// handshake, another client registers, opens and authenticates another websocket and has its
// subscription confirmed. The hanging open is answered once the connection gives up (the
// socket library's idle rule ends such a handshake within seconds).
TEST_F(ProxyTest, AnOpenThatHangsHoldsNoOtherClient) {
  startSimulator();
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  auto proxy = startProxy({"-l", "debug"});
  Client hanging, other;
  ASSERT_NE(hanging.registerWithProxy(), 0u);
  ASSERT_NE(other.registerWithProxy(), 0u);

  std::future<std::string> hung = std::async(std::launch::async, [&] { return hanging.ask("open " + silent.url()); });
  ASSERT_TRUE(waitForLog("Opening ws " + silent.url()));
  const unsigned ws = other.openWebsocket(sim->streamUrl());
  ASSERT_NE(ws, 0u);
  EXPECT_EQ(other.ask("subscribe " + std::to_string(ws) + " q AAPL"), "ok 0");
  EXPECT_TRUE(waitForLog(R"([{"T":"subscription")")) << "confirmed";
  EXPECT_EQ(hung.wait_for(Millis(0)), std::future_status::timeout)
      << "the other client was served only after the hanging open: " << hung.get();

  const std::string reply = hung.get();
  EXPECT_EQ(reply.rfind("fail Failed to open websocket " + silent.url() + ": ", 0), 0u) << reply;
  // The proxy serves on, the other websocket with it.
  ASSERT_EQ(sim->sendToAll("[{\"T\":\"success\",\"msg\":\"still\"}]"), 1);
  EXPECT_EQ(firstWord(other.ask("frame " + std::to_string(ws) + " still 10000")), "ok");
}

// A connection that is not up within the proxy's connect wait is given up by the proxy itself.
TEST_F(ProxyTest, AnOpenNotConnectedWithinTheConnectWaitIsRefusedSo) {
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  auto proxy = startProxy({}, {{"VELTO_PROXY_TEST_CONNECT_WAIT_MS", "1500"}});
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  EXPECT_EQ(client.ask("open " + silent.url()),
            "fail Failed to open websocket " + silent.url() + ": not connected within 1500 ms");
  EXPECT_TRUE(proxy->running());
}

}  // namespace
}  // namespace velto::websocket::testing
