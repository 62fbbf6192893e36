// `velto_websocket_proxy --status` against a status object whose proxy answers, does not
// answer, or is gone: the line and the exit status a user sees, on every system.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "status_query.h"

namespace velto::websocket {
namespace {

// Each test publishes a status block under its own name, queries it by that name through
// askProxyStatus and checks the text and exit status. The test process itself plays the proxy, so
// its own pid stands for a live one.
class StatusQueryTest : public ::testing::Test {
 protected:
  // A failed create is recorded as a non-fatal failure and gives an empty optional, so a caller
  // that dereferences the result must assert on it first.
  std::optional<StatusBlock> makeBlock(std::uint32_t proxy_pid) {
    int error = 0;
    std::optional<StatusBlock> block = StatusBlock::create(name, error);
    EXPECT_TRUE(block) << error;
    if (block) block->setProxyPid(proxy_pid);
    return block;
  }
  // Process id and test name keep parallel runs and the two tests apart, as in
  // "VeltoStatusQueryTest_4321_AServingProxyAnswersWithItsLine" for process 4321.
  const std::string name = "VeltoStatusQueryTest_" + std::to_string(platform::currentProcessId()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::uint32_t pid = platform::currentProcessId();
};

TEST_F(StatusQueryTest, AServingProxyAnswersWithItsLine) {
  std::optional<StatusBlock> block = makeBlock(pid);
  ASSERT_TRUE(block);
  std::atomic<bool> stop{false};
  // What the proxy's main loop does on every pass.
  std::thread proxy([&] {
    // Zero means that nobody is asking; any other value is handed back to writeLine with the line,
    // which ties the answer to that ask.
    while (!stop)
      if (const std::uint64_t ask = block->pendingAsk()) block->writeLine("clients=0 [] websockets=0 []", ask);
  });
  const StatusAnswer first = askProxyStatus(name, std::chrono::milliseconds(5000));
  // A second ask shows that an answered block can be asked again.
  const StatusAnswer second = askProxyStatus(name, std::chrono::milliseconds(5000));
  // The thread holds block and stop by reference, so it must be joined before either goes out of
  // scope.
  stop = true;
  proxy.join();
  for (const StatusAnswer& answer : {first, second}) {
    EXPECT_EQ(answer.exit_status, 0);
    // The proxy writes neither pid nor newline; the expected text has both around its line.
    EXPECT_EQ(answer.text, "pid=" + std::to_string(pid) + " clients=0 [] websockets=0 []\n");
  }
}

TEST_F(StatusQueryTest, WithoutAnAnsweringProxyItSaysWhyAndFails) {
  struct Case {
    const char* what;
    bool block;
    std::uint32_t proxy_pid;
    std::string text;
  };
  // The last case names this live process but runs no thread to answer, which sets it apart from a
  // proxy that is gone.
  const Case cases[] = {
      {"no status object", false, 0, "No velto_websocket_proxy runs.\n"},
      {"no proxy serves it", true, 0, "No velto_websocket_proxy runs.\n"},
      {"its proxy is gone", true, 0x7ffffff0u, "No velto_websocket_proxy runs.\n"},
      {"its proxy does not answer", true, pid,
       "velto_websocket_proxy (pid " + std::to_string(pid) + ") did not answer.\n"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that one case's block is destroyed before the next is created
    // under the same name.
    std::optional<StatusBlock> block;
    if (c.block) block = makeBlock(c.proxy_pid);
    const StatusAnswer answer = askProxyStatus(name, std::chrono::milliseconds(200));
    EXPECT_EQ(answer.exit_status, 1) << c.what;
    EXPECT_EQ(answer.text, c.text) << c.what;
  }
}

}  // namespace
}  // namespace velto::websocket
