// Letting go of the stream while its reader thread is busy: during a burst of data, and while
// the thread is inside a callback that the host is slow to return from. Run under the address
// and thread sanitizers, a use after free or a race shows here.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
      a.openIsNew = false;          // joins an authenticated websocket
      a.alreadySubscribed = true;   // and a symbol it already streams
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

TEST_F(StreamLifetimeTest, ReaderInsideACallbackKeepsTheStreamUntilItReturns) {
  velto::websocket::ProxyClientSetup setup = stubSetup(names, clock);
  setup.shutdownWaitMs = 20;
  auto stream = std::make_shared<KavoryMdWs>(HostRecorder::errorFn(), HostRecorder::progressFn(), settings(), setup);
  stream->setEndpoint("ws://127.0.0.1:1/v2/iex", "KEY", "SECRET");
  ASSERT_TRUE(stream->open());
  ASSERT_TRUE(stream->subscribe("SPY", false));

  std::atomic<bool> inside{false};
  std::atomic<bool> hold{true};
  std::atomic<bool> returned{false};
  HostRecorder::instance().onError([&](const std::string&) {
    inside = true;
    while (hold.load()) std::this_thread::yield();
    returned = true;
  });
  flood(*stream, proxy.defaultWsId());
  proxy.data(proxy.defaultWsId(), R"([{"T":"error","code":500,"msg":"slow host"}])");
  ASSERT_TRUE(eventually([&] { return inside.load(); }));

  std::weak_ptr<KavoryMdWs> watch = stream;
  stream->shutdown();
  stream.reset();
  EXPECT_FALSE(watch.expired());  // still inside the callback
  hold = false;
  EXPECT_TRUE(eventually([&] { return returned && watch.expired(); }));  // destroyed when it returned
  HostRecorder::instance().reset();
}

}  // namespace
}  // namespace kavory::testing
