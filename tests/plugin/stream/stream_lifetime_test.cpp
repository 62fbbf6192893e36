// Letting go of the stream while its reader thread is busy during a burst of data, and what the
// reader saw meanwhile. Run under the address and thread sanitizers, a use after free or a race
// shows here.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "plugin/core/plugin_settings.h"
#include "plugin/stream/kavory_md_ws.h"
#include "stream_test_support.h"
#include "stub_proxy.h"

namespace kavory::testing {
namespace {

class StreamLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostRecorder::instance().reset();
    settings().priceType = 0;
    proxy.script([](StubProxy::Answers& a) {
      a.openIsNew = false;         // joins an authenticated websocket
      a.alreadySubscribed = true;  // and a symbol it already streams
    });
  }
  void TearDown() override {
    stopFlood();
    HostRecorder::instance().reset();
  }

  // Once the reader is past the websocket's opening, quotes without pause.
  void flood(MarketDataStream& stream, std::uint32_t wsId) {
    ASSERT_TRUE(eventually([&] {
      proxy.data(wsId, R"([{"T":"q","S":"SPY","ap":1,"bp":1}])");
      return stream.latestQuote("SPY").has_value();
    }));
    flooding = true;
    flooder = std::thread([this, wsId] {
      // Bursts of 200 quotes, paced so that the reader keeps up with the ring.
      for (int i = 0; flooding.load(); ++i) {
        proxy.data(wsId, R"([{"T":"q","S":"SPY","ap":)" + std::to_string(100 + i % 50) + R"(,"bp":99}])");
        if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stopFlood() {
    flooding = false;
    if (flooder.joinable()) flooder.join();
  }

  QueueNames names = QueueNames::unique();
  StubProxy proxy{names};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::atomic<bool> flooding{false};
  std::thread flooder;
};

TEST_F(StreamLifetimeTest, ContextLettingGoDuringABurstOfQuotes) {
  std::unique_ptr<MarketDataStream> stream =
      makeKavoryStream(HostRecorder::errorFn(), HostRecorder::progressFn(), settings(), stubSetup(names, clock));
  stream->setEndpoint("ws://127.0.0.1:1/v2/iex", "KEY", "SECRET");
  ASSERT_TRUE(stream->open());
  ASSERT_TRUE(stream->subscribe("SPY", false));
  flood(*stream, proxy.defaultWsId());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stream.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the burst goes on
  EXPECT_TRUE(proxy.waitForRequests(MessageType::Unregister, 1));
}

// The reader shows nothing itself: what it saw waits for the host's next call, and letting go
// of the stream meanwhile neither waits for the host nor shows it anything.
TEST_F(StreamLifetimeTest, WhatTheReaderSawWaitsForTheHostsNextCall) {
  for (const bool nextCall : {true, false}) {
    SCOPED_TRACE(nextCall ? "the host calls again" : "the context lets go first");
    HostRecorder::instance().reset();
    auto handled = std::make_shared<std::atomic<std::size_t>>(0);
    velto::websocket::ProxyClientSetup setup = stubSetup(names, clock);
    setup.dataHandled = [handled] { handled->fetch_add(1); };
    std::unique_ptr<MarketDataStream> stream =
        makeKavoryStream(HostRecorder::errorFn(), HostRecorder::progressFn(), settings(), std::move(setup));
    stream->setEndpoint("ws://127.0.0.1:1/v2/iex", "KEY", "SECRET");
    ASSERT_TRUE(stream->open());
    ASSERT_TRUE(stream->subscribe("SPY", false));
    flood(*stream, proxy.defaultWsId());
    const std::size_t before = handled->load();
    proxy.data(proxy.defaultWsId(), R"([{"T":"error","code":500,"msg":"slow host"}])");
    const std::size_t sent = proxy.dataRecordsSent();
    ASSERT_GT(sent, before);
    // The reader is past the error (the flood's records count too, in order).
    ASSERT_TRUE(eventually([&] { return handled->load() >= sent; }));
    EXPECT_TRUE(HostRecorder::instance().messages().empty());
    if (nextCall) {
      stream->latestQuote("SPY");
      EXPECT_EQ(HostRecorder::instance().messages(), (std::vector<std::string>{"slow host (500)"}));
    }
    stream.reset();  // during the burst
    stopFlood();
    if (!nextCall) {
      EXPECT_TRUE(HostRecorder::instance().messages().empty());
    }
  }
  HostRecorder::instance().reset();
}

}  // namespace
}  // namespace kavory::testing
