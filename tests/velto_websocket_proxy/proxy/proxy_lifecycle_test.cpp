// The proxy's life: one per machine, idle shutdown after its last client, interrupts, and
// a command line it cannot serve with.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/shared_memory.h"
#include "proxy_fixture.h"
#include "velto_websocket_proxy/proxy_protocol.h"

namespace velto::websocket::testing {
namespace {

using ProxyLifecycleTest = ProxyTest;
using SteadyClock = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::string>> kShortIdle{{"VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS", "1500"}};

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
  kavory::testing::ChildProcess ended([] { return 0; });
  ended.wait();
  return ended.pid();
}

TEST_F(ProxyLifecycleTest, TheProxyEndsAfterItsLastClientLeft) {
  auto proxy = startProxy({}, kShortIdle);
  Client first, second;
  ASSERT_NE(first.registerWithProxy(), 0u);
  ASSERT_NE(second.registerWithProxy(), 0u);

  EXPECT_EQ(first.ask("unregister"), "ok");
  EXPECT_TRUE(waitForLog("Unregister client " + std::to_string(first.pid()) + "\n"));
  EXPECT_EQ(countInLog("Last client disconnected"), 0u);

  EXPECT_EQ(second.ask("unregister"), "ok");
  const auto left = SteadyClock::now();
  EXPECT_TRUE(waitForLog("Last client disconnected. Shuting down...\n"));
  EXPECT_EQ(proxy->waitExit(Millis(10000)), 0);
  EXPECT_GE(SteadyClock::now() - left, Millis(1500));
  EXPECT_EQ(proxy->console(), "VeltoWebsocketProxy Started.\nVeltoWebsocketProxy Exit.\n");
  EXPECT_NE(log().find("VeltoWebsocketProxy Exit. PID=" + std::to_string(proxy->selfPid()) + "\n"), std::string::npos);
  EXPECT_NE(log().find("WebosocketsProsy destroyed\n"), std::string::npos);

  // The owner object went with it: the next proxy owns the machine at once. The queues live
  // on with the first clients, so a request written before the next proxy reads them would
  // be skipped as one of the past: register once it serves.
  auto next = startProxy();
  ASSERT_TRUE(waitForLog("VeltoWebsocketProxy started. PID=" + std::to_string(next->selfPid())));
  Client client;
  EXPECT_EQ(client.registerWithProxy(), static_cast<unsigned>(next->selfPid()));
  EXPECT_EQ(countInLog("Shm created by other"), 0u);
}

TEST_F(ProxyLifecycleTest, ARegistrationCancelsThePendingShutdown) {
  auto proxy = startProxy({}, kShortIdle);
  Client first, second;
  ASSERT_NE(first.registerWithProxy(), 0u);
  EXPECT_EQ(first.ask("unregister"), "ok");
  EXPECT_TRUE(waitForLog("Last client disconnected. Shuting down...\n"));
  ASSERT_NE(second.registerWithProxy(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(proxy->running());
}

TEST_F(ProxyLifecycleTest, ASecondProxyEndsWhileTheFirstServes) {
  auto first = startProxy();
  Client client;
  ASSERT_EQ(client.registerWithProxy(), static_cast<unsigned>(first->selfPid()));

  auto second = startProxy();
  EXPECT_EQ(second->waitExit(Millis(10000)), 255) << second->console();  // its -1, as the system hands it on
  EXPECT_NE(
      log().find("Shm created by other VeltorWebsocketsProxy instance. PID=" + std::to_string(first->selfPid()) + "\n"),
      std::string::npos);
  EXPECT_NE(log().find("Only one VeltoWebsocketProxy instance is allowed. Shutdown. PID=" +
                       std::to_string(second->selfPid()) + "\n"),
            std::string::npos);
  EXPECT_EQ(client.ask("register Kavory"), "ok " + std::to_string(first->selfPid()));
}

TEST_F(ProxyLifecycleTest, AProxyTakesTheMachineOverFromADeadOne) {
  // This test process plays the dead proxy's part in shared memory, which Wine's programs do
  // not share with Linux ones.
  if (underWine()) GTEST_SKIP() << "the owner object of a Linux process is not a Windows proxy's";
  // The owner object as a proxy that died left it, kept alive by this process.
  int error = 0;
  platform::SharedMemory owner = platform::SharedMemory::createOrOpen(kShmOwnerName, kShmOwnerSize, error);
  ASSERT_TRUE(owner) << error;
  platform::SharedMemoryView view = owner.map(kShmOwnerSize, error);
  ASSERT_TRUE(view) << error;
  std::atomic_ref<std::uint32_t> ownerPid(*static_cast<std::uint32_t*>(view.data()));
  const pid_t dead = deadPid();
  ownerPid.store(static_cast<std::uint32_t>(dead));

  auto proxy = startProxy();
  Client client;
  EXPECT_EQ(client.registerWithProxy(), static_cast<unsigned>(proxy->selfPid()));
  EXPECT_NE(log().find("Shm created by other VeltorWebsocketsProxy instance. PID=" + std::to_string(dead) + "\n"),
            std::string::npos);
  EXPECT_NE(log().find("The other VeltoWebsocketProxy instance is dead, taking over ownership\n"), std::string::npos);
  EXPECT_EQ(ownerPid.load(), static_cast<std::uint32_t>(proxy->selfPid()));
}

TEST_F(ProxyLifecycleTest, AnInterruptEndsTheProxyAtOnce) {
  auto proxy = startProxy();
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  proxy->signal(SIGINT);
  EXPECT_EQ(proxy->waitExit(Millis(5000)), 0);
  EXPECT_EQ(proxy->console(), "VeltoWebsocketProxy Started.\n");
  EXPECT_EQ(log().find("WebosocketsProsy destroyed"), std::string::npos);
}

TEST_F(ProxyLifecycleTest, ACapacityThatIsNotAPowerOfTwoEndsTheProgram) {
  ProxyProcess::Options options;
  options.directory = dir.path();
  options.args = {"-s", "1000"};
  ProxyProcess proxy(options);
  EXPECT_EQ(proxy.waitExit(Millis(5000)), 0);
  const std::string console = proxy.console();
  EXPECT_EQ(console.rfind("VeltoWebsocketProxy Started.\n", 0), 0u) << console;
  EXPECT_NE(console.find("size must power of 2"), std::string::npos) << console;
  EXPECT_NE(console.find("VeltoWebsocketProxy Exit.\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace velto::websocket::testing
