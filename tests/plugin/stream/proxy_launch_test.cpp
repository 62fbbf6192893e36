// Finding and starting the proxy program: a client starts it only when none runs, and a proxy
// that cannot be started is reported with the system's error number.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "plugin/stream/velto_websocket_proxy_client.h"
#include "stream_test_support.h"

namespace kavory::testing {
namespace {

using velto::websocket::ProxyClientSetup;
using velto::websocket::VeltoWebsocketProxyClient;

// A link without a reader: these tests look at the launch and the registration only.
class NoEvents : public VeltoWebsocketProxyClient {
 public:
  // Setup is taken by value and moved on, so each client owns its own copy of the settings.
  explicit NoEvents(ProxyClientSetup setup)
      : VeltoWebsocketProxyClient(HostRecorder::errorFn(), HostRecorder::progressFn(), std::move(setup)) {}
  // Unregisters only when a proxy's process id is known, so the fixture can call it on every
  // client, also on one whose connect failed.
  void shutdown() {
    if (serverPid() != 0) unregisterClient();
  }
};

// A file that does not exist gives an empty list, since the first getline fails; a test that
// started no stub therefore has nothing to end.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each stub started appends a line such as "4242 -l info" to the start log. The tests count those
// lines to tell a start from a reuse, and TearDown takes from them the processes to end.
class ProxyLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostRecorder::instance().reset();
    // The process id keeps test programs running side by side apart. Tests within one program
    // share the path, so an earlier log is removed first.
    startLog = std::filesystem::temp_directory_path() / ("stub_proxy_starts_" + std::to_string(::getpid()));
    std::filesystem::remove(startLog);
    ::setenv("STUB_PROXY_QUEUES", (names.request + "," + names.event + "," + names.owner).c_str(), 1);
    ::setenv("STUB_PROXY_START_LOG", startLog.c_str(), 1);
  }
  // Clients unregister while the proxy still runs; only then is it ended.
  void TearDown() override {
    for (auto& client : clients) client->shutdown();
    // stoi stops at the first character that is not a digit, so "4242 -l info" gives 4242.
    for (const std::string& pid : linesOf(startLog)) ::kill(static_cast<pid_t>(std::stoi(pid)), SIGTERM);
    // The next test starts from no stub running.
    const auto start = std::chrono::steady_clock::now();
    // SIGTERM only asks for the end. The wait is bounded at 5 s, so a stub that stays fails the
    // next test's first assertion instead of hanging here.
    while (platform::findProcessByName("stub_velto_proxy") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::remove(startLog);
  }

  // Makes a client without connecting it. The fixture keeps a reference, so clients[0] is the
  // first one made and stays registered after the calling expression ends. All clients of a test
  // share the same queue names and clock.
  std::shared_ptr<NoEvents> client(const std::string& executable, const std::string& path,
                                   std::vector<std::string> arguments = ProxyClientSetup().launchArguments) {
    ProxyClientSetup setup = stubSetup(names, clock);
    setup.launchArguments = std::move(arguments);
    setup.executableName = executable;
    setup.launchPath = path;
    // Sleeps 100 ms of real time whatever pause is asked for, which gives a started process time
    // to come up.
    setup.attachPause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    clients.push_back(std::make_shared<NoEvents>(setup));
    return clients.back();
  }

  QueueNames names = QueueNames::unique();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::filesystem::path startLog;
  std::vector<std::shared_ptr<NoEvents>> clients;
};

TEST_F(ProxyLaunchTest, StartsTheProxyOnlyWhenNoneRuns) {
  // A stub already running would be found by name, none would be started, and the log would stay
  // empty.
  ASSERT_FALSE(platform::findProcessByName("stub_velto_proxy")) << "a stub proxy of another run is still there";
  EXPECT_TRUE(client("stub_velto_proxy", STUB_VELTO_PROXY)->connect());
  ASSERT_EQ(linesOf(startLog).size(), 1u);
  const std::uint32_t started = static_cast<std::uint32_t>(std::stoul(linesOf(startLog)[0]));
  EXPECT_EQ(clients[0]->serverPid(), started);
  // At the level that logs events, not every received message.
  EXPECT_EQ(linesOf(startLog)[0], std::to_string(started) + " -l info");

  EXPECT_TRUE(client("stub_velto_proxy", STUB_VELTO_PROXY)->connect());
  EXPECT_EQ(linesOf(startLog).size(), 1u);  // the running one serves the second client
  EXPECT_EQ(clients[1]->serverPid(), started);
  EXPECT_TRUE(HostRecorder::instance().messages().empty());
}

TEST_F(ProxyLaunchTest, AProxyThatEndsBeforeAnsweringTheRegistrationIsReplacedOnce) {
  ASSERT_FALSE(platform::findProcessByName("stub_velto_proxy")) << "a stub proxy of another run is still there";
  ::setenv("STUB_PROXY_FIRST_ENDS_ON_REGISTER", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  // The result is kept and checked later, so the variable is unset before a failed assertion can
  // leave the test.
  const bool connected = client("stub_velto_proxy", STUB_VELTO_PROXY)->connect();
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("STUB_PROXY_FIRST_ENDS_ON_REGISTER");
  EXPECT_TRUE(connected);
  const std::vector<std::string> starts = linesOf(startLog);
  ASSERT_EQ(starts.size(), 2u);
  // The first line belongs to the proxy that ended, the second to its replacement, which the
  // client must now hold.
  EXPECT_EQ(clients[0]->serverPid(), static_cast<std::uint32_t>(std::stoul(starts[1])));
  EXPECT_TRUE(HostRecorder::instance().messages().empty());
  // Noticed from the proxy's end, not from the registration's 20 s wait running out.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ProxyLaunchTest, TheProxyIsStartedWithTheLogLevelOfTheSettings) {
  ASSERT_FALSE(platform::findProcessByName("stub_velto_proxy")) << "a stub proxy of another run is still there";
  EXPECT_TRUE(client("stub_velto_proxy", STUB_VELTO_PROXY, velto::websocket::logLevelArguments(5))->connect());
  const std::vector<std::string> starts = linesOf(startLog);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], std::to_string(clients[0]->serverPid()) + " -l trace");
}

TEST_F(ProxyLaunchTest, ProgramThatCannotBeStartedIsReported) {
  // No process has this name and no file is at this path, so both the search and the start fail.
  EXPECT_FALSE(client("no_such_proxy_program", "/nonexistent/velto_websocket_proxy")->connect());
  EXPECT_TRUE(HostRecorder::instance().shown("Failed to launch websocket_proxy. err=" + std::to_string(ENOENT)));
}

}  // namespace
}  // namespace kavory::testing
