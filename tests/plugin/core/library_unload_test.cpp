// The real library, loaded and unloaded by the host's loader while its stream runs: a host may
// unload it without logging out (a strategy that crashed, a logout that timed out) during a
// burst of quotes, also right after the host took its time over a message the stream had for
// it. The unload must leave no thread of the library behind, or that thread would run code that
// is no longer mapped; and no host function is called from any thread but the host's.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/dynamic_library.h"
#include "plugin/core/broker_interface.h"
#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_host.h"
#include "velto_websocket_proxy/proxy_protocol.h"

namespace kavory::testing {
namespace {

#ifdef _WIN32
constexpr char kProxyProgram[] = "velto_websocket_proxy.exe";
#else
constexpr char kProxyProgram[] = "velto_websocket_proxy";
#endif

// Once `slowHost` is set, the host takes its time over the next "slow host" error of the
// stream, as a host showing a message box would. A call from another thread than the test's, the host's, is
// counted.
std::mutex shownMutex;
std::string shown;
std::atomic<bool> slowHost{false};
std::atomic<bool> slowCallDone{false};
std::thread::id hostThread;
std::atomic<int> offThreadCalls{0};
void keepMessage(const char* text) {
  if (std::this_thread::get_id() != hostThread) ++offThreadCalls;
  const std::string line = text;
  if (line.find("slow host") != std::string::npos && slowHost.exchange(false)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    slowCallDone = true;
    return;
  }
  std::lock_guard<std::mutex> lock(shownMutex);
  shown += line + "\n";
}
std::string takeShown() {
  std::lock_guard<std::mutex> lock(shownMutex);
  return std::exchange(shown, {});
}
int keepGoing(int) {
  if (std::this_thread::get_id() != hostThread) ++offThreadCalls;
  return 1;
}

#ifndef _WIN32
std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

class LibraryUnloadTest : public HostDirTest {
 protected:
  void SetUp() override {
    HostDirTest::SetUp();
    // The proxy the plugin looks for by name: the stub, playing a websocket that streams SPY.
    const std::filesystem::path proxyDir = dir_ / "Plugin" / "websocket_proxy";
    std::filesystem::create_directories(proxyDir);
    std::filesystem::copy_file(STUB_VELTO_PROXY, proxyDir / kProxyProgram);
    ChildOptions options;
    options.streams = Streams::capture;
    options.environment = {
        {"STUB_PROXY_QUEUES", std::string(velto::websocket::kClientServerQueueName) + "," +
                                  velto::websocket::kServerClientQueueName + "," + velto::websocket::kShmOwnerName},
        {"STUB_PROXY_START_LOG", (dir_ / "proxy_starts").string()},
        {"STUB_PROXY_FLOOD", "SPY"}};
    proxy_ = std::make_unique<ChildProcess>((proxyDir / kProxyProgram).string(), std::vector<std::string>{}, options);
    ASSERT_TRUE(proxy_->started());
    host_.reply("GET", "/v2/account", R"({"account_number":"PA12345","cash":"1000","equity":"1000"})");
    host_.reply("GET", "/v2/orders?status=all", "[]");
    host_.reply("GET", "/v2/assets/", R"({"symbol":"SPY","fractionable":false})");
  }
  void TearDown() override {
    proxy_->kill();
    HostDirTest::TearDown();
  }

  FakeHost host_;
  std::unique_ptr<ChildProcess> proxy_;
};

TEST_F(LibraryUnloadTest, UnloadWithoutLogoutDuringABurstOfQuotesLeavesNoThreadBehind) {
#ifndef _WIN32
  const std::size_t before = threadsOfThisProcess();
#endif
  hostThread = std::this_thread::get_id();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string error;
    platform::DynamicLibrary plugin = platform::DynamicLibrary::load(KAVORY_PLUGIN, error);
    ASSERT_TRUE(plugin) << error;
    char name[32] = {};
    reinterpret_cast<BrokerOpenFn>(plugin.symbol("BrokerOpen"))(name, &keepMessage, &keepGoing);
    reinterpret_cast<BrokerHTTPFn>(plugin.symbol("BrokerHTTP"))(FakeHost::sendFn(), FakeHost::statusFn(),
                                                                FakeHost::resultFn(), FakeHost::freeFn());
    char account[1024] = {};
    ASSERT_EQ(reinterpret_cast<BrokerLoginFn>(plugin.symbol("BrokerLogin"))("KEY", "SECRET", "Demo", account), 1);
    const std::string messages = takeShown();
    ASSERT_EQ(messages.find("websocket"), std::string::npos) << messages;
    char symbol[] = "SPY";
    double price = 0, spread = 0, volume = 0, pip = 0, pipCost = 0, lot = 0, margin = 0, rollLong = 0, rollShort = 0;
    const auto asset = reinterpret_cast<BrokerAssetFn>(plugin.symbol("BrokerAsset"));
    // Subscribes, then serves the stream's quotes: the reader thread is busy with the burst.
    const auto start = std::chrono::steady_clock::now();
    while (price < 100 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      (void)asset(symbol, &price, &spread, &volume, &pip, &pipCost, &lot, &margin, &rollLong, &rollShort);
    ASSERT_GE(price, 100) << "no quote from the stream";
    if (round % 25 == 24) {
      // This time the host has just taken its time over the stream's error, while the burst
      // went on, when the library goes.
      slowHost = true;
      slowCallDone = false;
      while (!slowCallDone.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        (void)asset(symbol, &price, &spread, &volume, &pip, &pipCost, &lot, &margin, &rollLong, &rollShort);
      ASSERT_TRUE(slowCallDone.load()) << "the stream's error never reached the host";
    }
    plugin.unload();  // no logout
    slowHost = false;
    EXPECT_EQ(offThreadCalls.load(), 0) << "a host function was called from another thread than the host's";
#ifndef _WIN32
    ASSERT_EQ(threadsOfThisProcess(), before);
#endif
  }
}

}  // namespace
}  // namespace kavory::testing
