#include "websocket_client.h"

#include "socket_service.h"  // the library's own: the shared service

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "recording_callback.h"
#include "websocket_test_server.h"

namespace tessel::net {
namespace {

using testing_support::recording_callback;
using testing_support::server_pattern;
using testing_support::websocket_test_server;

// A client on the shared service without a CA file, as plain "ws" URLs need.
struct connection {
  explicit connection(const std::string& url, const std::string& origin = "")
      : client(&callback, url, origin, "", -1, true) {}
  bool send(const std::string& text) { return client.send(text.data(), text.size()); }
  recording_callback callback;
  websocket_client client;
};

class WebsocketClient : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new websocket_test_server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << server_->error(); }

  static std::string url(const std::string& path = "/") { return server_->url("ws", path); }
  static std::unique_ptr<connection> connected(const std::string& path = "/", const std::string& origin = "") {
    auto c = std::make_unique<connection>(url(path), origin);
    EXPECT_TRUE(c->client.connect());
    EXPECT_TRUE(c->callback.wait_connected()) << c->callback.error_text();
    return c;
  }

  static websocket_test_server* server_;
};
websocket_test_server* WebsocketClient::server_ = nullptr;

TEST_F(WebsocketClient, SendsATextAndReceivesTheEcho) {
  auto c = connected();
  EXPECT_FALSE(c->client.use_tls());
  ASSERT_TRUE(c->send("hello"));
  ASSERT_TRUE(c->callback.wait_data(5));
  EXPECT_EQ(c->callback.data(), "hello");
  ASSERT_EQ(c->callback.fragments().size(), 1u);
  EXPECT_EQ(c->callback.fragments()[0].remaining, 0u);
  EXPECT_EQ(c->callback.events(), (std::vector<std::string>{"connected", "data"}));
}

TEST_F(WebsocketClient, HandshakeCarriesPathHostOriginAndProtocol) {
  auto c = connected("/v2/iex?feed=1", "velto.test");
  ASSERT_TRUE(c->send("!request"));
  const std::string expected = "path=/v2/iex?feed=1 host=127.0.0.1 origin=http://velto.test protocol=ws";
  ASSERT_TRUE(c->callback.wait_data(expected.size()));
  EXPECT_EQ(c->callback.data(), expected);
}

TEST_F(WebsocketClient, LongFrameArrivesInFragmentsWithDecreasingRemaining) {
  auto c = connected();
  constexpr std::size_t size = 20000;
  ASSERT_TRUE(c->send("!frame " + std::to_string(size)));
  ASSERT_TRUE(c->callback.wait_data(size));
  EXPECT_EQ(c->callback.data(), server_pattern(size));
  const auto fragments = c->callback.fragments();
  ASSERT_GT(fragments.size(), 1u);
  std::size_t left = size;
  for (const auto& f : fragments) {
    EXPECT_LE(f.length, 4096u) << "a fragment must fit one data record";
    left -= f.length;
    EXPECT_EQ(f.remaining, left);
  }
}

TEST_F(WebsocketClient, MessageSentInContinuationFramesArrivesWhole) {
  // Passed on frame by frame, each frame's end would read as the message's end, and every part
  // would be parsed alone and lost.
  auto c = connected();
  ASSERT_TRUE(c->send("!fragments 9000 3"));
  ASSERT_TRUE(c->callback.wait_data(9000));
  EXPECT_EQ(c->callback.data(), server_pattern(9000));
  const auto fragments = c->callback.fragments();
  ASSERT_FALSE(fragments.empty());
  for (std::size_t i = 0; i + 1 < fragments.size(); ++i) EXPECT_NE(fragments[i].remaining, 0u) << i;
  EXPECT_EQ(fragments.back().remaining, 0u);
  // The next message, in one frame, comes as before.
  ASSERT_TRUE(c->send("after"));
  ASSERT_TRUE(c->callback.wait_data(9005));
  EXPECT_EQ(c->callback.data(), server_pattern(9000) + "after");
}

// Many texts, some as long as the send ring allows, so the owner has to wait for the
// service thread to drain the ring; they arrive complete and in order.
TEST_F(WebsocketClient, ManyTextsArriveInOrderThroughAFullSendRing) {
  auto c = connected();
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    const std::string text =
        "<" + std::to_string(i) + ">" + std::string(i % 3 == 0 ? websocket_client::max_message_size - 8 : 10, 'x');
    ASSERT_TRUE(c->send(text)) << i;
    expected += text;
  }
  ASSERT_TRUE(c->callback.wait_data(expected.size()));
  EXPECT_EQ(c->callback.data(), expected);
}

TEST_F(WebsocketClient, RefusesEmptyAndOversizedTextsAndStaysUsable) {
  auto c = connected();
  EXPECT_FALSE(c->send(""));
  EXPECT_FALSE(c->send(std::string(websocket_client::max_message_size + 1, 'x')));
  const std::string longest(websocket_client::max_message_size, 'y');
  ASSERT_TRUE(c->send(longest));
  ASSERT_TRUE(c->send("after"));
  ASSERT_TRUE(c->callback.wait_data(longest.size() + 5));
  EXPECT_EQ(c->callback.data(), longest + "after");
}

class WebsocketClientServerEnd : public WebsocketClient, public testing::WithParamInterface<const char*> {};

// A close frame and a dropped connection both end in exactly one OnDisconnected.
TEST_P(WebsocketClientServerEnd, GivesExactlyOneDisconnected) {
  auto c = connected();
  ASSERT_TRUE(c->send(GetParam()));
  ASSERT_TRUE(c->callback.wait_disconnected());
  EXPECT_FALSE(c->send("anyone?"));
  // A later connection on the same service thread: once it is up, every event of the first
  // connection's end has been delivered.
  auto other = connected();
  ASSERT_TRUE(other->send("x"));
  ASSERT_TRUE(other->callback.wait_data(1));
  EXPECT_EQ(c->callback.events(), (std::vector<std::string>{"connected", "disconnected"}));

  // The same client connects again on a fresh record.
  c->callback.clear_data();
  ASSERT_TRUE(c->client.connect());
  ASSERT_TRUE(c->callback.wait_for([&] { return c->callback.count("connected") == 2; }));
  ASSERT_TRUE(c->send("again"));
  ASSERT_TRUE(c->callback.wait_data(5));
  EXPECT_EQ(c->callback.data(), "again");
}

INSTANTIATE_TEST_SUITE_P(Ends, WebsocketClientServerEnd, testing::Values("!close", "!drop"),
                         [](const auto& instance) { return std::string(instance.param + 1); });

TEST_F(WebsocketClient, RefusedConnectionGivesErrorThenDisconnected) {
  connection c("ws://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/");
  ASSERT_TRUE(c.client.connect());
  ASSERT_TRUE(c.callback.wait_disconnected());
  EXPECT_EQ(c.callback.events(), (std::vector<std::string>{"error", "disconnected"}));
  EXPECT_FALSE(c.send("x"));
}

TEST_F(WebsocketClient, NoCallbackArrivesAfterCloseReturns) {
  for (int round = 0; round < 5; ++round) {
    auto c = connected();
    ASSERT_TRUE(c->send("!frame 2000000"));
    ASSERT_TRUE(c->callback.wait_data(1));
    c->client.close();
    c->callback.mark_abandoned();
    EXPECT_FALSE(c->send("x"));
    // Give the service thread time to deliver anything it still would.
    auto probe = connected();
    ASSERT_TRUE(probe->send("x"));
    ASSERT_TRUE(probe->callback.wait_data(1));
    EXPECT_EQ(c->callback.late_callbacks(), 0);
  }
}

// Requests queued together (their wakeups may merge into one) all start, and connections
// abandoned before the service thread took them deliver nothing.
TEST_F(WebsocketClient, ManyConnectionsQueuedAtOnceAllStart) {
  std::vector<std::unique_ptr<connection>> abandoned;
  std::vector<std::unique_ptr<connection>> kept;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<connection>(url());
    ASSERT_TRUE(c->client.connect());
    if (i % 2 == 0) {
      c->client.close();
      c->callback.mark_abandoned();
      abandoned.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  for (auto& c : kept) {
    ASSERT_TRUE(c->callback.wait_connected());
    ASSERT_TRUE(c->send("up"));
  }
  for (auto& c : kept) ASSERT_TRUE(c->callback.wait_data(2));
  for (auto& c : abandoned) EXPECT_EQ(c->callback.late_callbacks(), 0);
}

TEST_F(WebsocketClient, ServerThatSelectsNoSubprotocolIsAccepted) {
  testing_support::server_options options;
  options.ignore_protocol = true;
  websocket_test_server plain(options);
  ASSERT_TRUE(plain.running()) << plain.error();
  connection c(plain.url("ws", "/"));
  ASSERT_TRUE(c.client.connect());
  ASSERT_TRUE(c.callback.wait_connected()) << c.callback.error_text();
  ASSERT_TRUE(c.send("hi"));
  ASSERT_TRUE(c.callback.wait_data(2));
}

// A peer that hangs with its TCP connection open is closed once its pings go unanswered, while
// an equally quiet peer that answers them stays connected past the same bound.
TEST_F(WebsocketClient, HungPeerIsClosedWhileAQuietOneThatAnswersPingsStays) {
  auto hung = connected();
  auto quiet = connected();
  ASSERT_TRUE(hung->send("!mute"));
  const auto muted = std::chrono::steady_clock::now();
  const auto bound = websocket_client::hang_up_after + std::chrono::seconds(3);
  ASSERT_TRUE(hung->callback.wait_for([&] { return hung->callback.count("disconnected") > 0; }, bound));
  const auto closed_after = std::chrono::steady_clock::now() - muted;
  EXPECT_GE(closed_after, websocket_client::ping_after);
  EXPECT_EQ(hung->callback.events(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_FALSE(hung->send("x"));

  // By now the quiet connection has gone longer than the bound without a text.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(quiet->callback.events(), (std::vector<std::string>{"connected"}));
  ASSERT_TRUE(quiet->send("still here"));
  ASSERT_TRUE(quiet->callback.wait_data(10));
  EXPECT_EQ(quiet->callback.data(), "still here");
}

TEST_F(WebsocketClient, OwnServiceStopsWhileItsConnectionIsUp) {
  recording_callback callback;
  {
    websocket_client own(&callback, url(), "", "", -1, false);
    ASSERT_TRUE(own.connect());
    ASSERT_TRUE(callback.wait_connected());
  }  // joins its service thread, which waits inside libwebsockets
  EXPECT_EQ(callback.count("disconnected"), 0) << "no callback after close";
}

TEST(WebsocketClientUrl, MalformedUrlFailsConnectWithTheReason) {
  recording_callback callback;
  websocket_client client(&callback, "ws://127.0.0.1:abc/", "", "", -1, true);
  EXPECT_FALSE(client.connect());
  EXPECT_NE(client.error().find("the port is not a number"), std::string::npos) << client.error();
  EXPECT_FALSE(client.send("x", 1));
  client.close();
  EXPECT_TRUE(callback.events().empty());
}

TEST(SocketService, SharedServicesAreOnePerCaFile) {
  socket_service* a = socket_service::get_shared_service("", -1);
  EXPECT_EQ(socket_service::get_shared_service("", 3), a);
  EXPECT_TRUE(a->shared());
  EXPECT_NE(socket_service::get_shared_service("/nonexistent/other-cert.pem", -1), a);
}

}  // namespace
}  // namespace tessel::net
