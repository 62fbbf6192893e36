// The order counter and the throttler block shared by two Windows processes at once, as two
// host processes on one machine share them (run under Wine in CI).
// NOGDI: windows.h would otherwise turn the plugin log's level names into numbers.
#define NOGDI
#include <windows.h>  // GetCurrentProcessId

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peer_program.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/order_counter.h"
#include "plugin/rest/throttler.h"
#include "tests/support/child_process.h"

namespace kavory {
namespace {

using kavory::testing::ChildProcess;
using platform::windows_testing::peerPath;

std::string uniqueName(const std::string& what) {
  return what + "WindowsTest" + std::to_string(::GetCurrentProcessId()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::int64_t noonOnTheSameDay() { return 1703073600; }  // the peers' fixed day
platform::MonotonicTime clockThatStandsStill() { return platform::MonotonicTime(std::chrono::hours(1)); }

// Each peer opens its block first; then they all get their work before any reply is read, so
// that they run at the same time.
std::vector<std::string> runTogether(std::vector<std::unique_ptr<ChildProcess>>& peers,
                                     const std::vector<std::string>& open, const std::string& work) {
  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i]->ask(open[i]), "ok") << open[i];
  for (auto& peer : peers) peer->send(work);
  std::vector<std::string> replies;
  for (auto& peer : peers) {
    std::string reply = peer->reply();
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    replies.push_back(reply.substr(reply.find(' ') + 1));
  }
  return replies;
}

std::vector<std::unique_ptr<ChildProcess>> startPeers(int count) {
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<ChildProcess>(peerPath(), std::vector<std::string>{"serve"}));
  }
  return peers;
}

TEST(WindowsSharedBlocks, TwoProcessesNeverDrawTheSameOrderNumber) {
  constexpr int kDraws = 3000;
  const std::string name = uniqueName("KavoryOrderCounter");
  Status failure;
  // Keeps the block alive and reads it afterwards.
  const std::unique_ptr<OrderCounter> heldOwned = OrderCounter::open(name, &noonOnTheSameDay, failure);
  ASSERT_TRUE(heldOwned) << failure.message;
  OrderCounter& held = *heldOwned;
  ASSERT_TRUE(held.created());
  auto peers = startPeers(2);
  const auto drawn = runTogether(peers, {"counter " + name, "counter " + name}, "draw " + std::to_string(kDraws));

  std::set<std::int32_t> unique;
  std::size_t total = 0;
  for (const std::string& list : drawn) {
    std::istringstream in(list);
    for (std::string number; std::getline(in, number, ',');) {
      unique.insert(std::stoi(number));
      ++total;
    }
  }
  EXPECT_EQ(total, 2u * kDraws);
  EXPECT_EQ(unique.size(), total);  // no number came out twice
  EXPECT_EQ(held.load().sequence, 2 * kDraws);
  EXPECT_EQ(held.next(), held.datePrefix() * 100000 + 2 * kDraws + 1);  // this process goes on after them
}

TEST(WindowsSharedBlocks, TwoProcessesWithOneKeyShareOneWindowAndAnotherKeyHasItsOwn) {
  constexpr int kLimit = 1500;
  const std::string key = uniqueName("KEY");
  const std::string otherKey = key + "other";
  settings().paidDataPlan = false;  // the basic plan, which the throttler limits
  Status failure;
  const std::unique_ptr<Throttler> held =
      Throttler::open(key, {std::chrono::minutes(1), kLimit, &clockThatStandsStill, &context().host}, failure);
  ASSERT_TRUE(held) << failure.message;
  auto peers = startPeers(3);
  const std::string limit = " " + std::to_string(kLimit);
  // Every peer tries the whole budget; a full window makes it give up rather than wait.
  const auto passed =
      runTogether(peers, {"throttler " + key + limit, "throttler " + key + limit, "throttler " + otherKey + limit},
                  "send " + std::to_string(kLimit));
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_EQ(std::stoi(passed[0]) + std::stoi(passed[1]), kLimit);
  EXPECT_EQ(std::stoi(passed[2]), kLimit);
  EXPECT_EQ(held->window().count, kLimit);
}

}  // namespace
}  // namespace kavory
