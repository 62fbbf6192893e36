// The proxy's status object: asks and their answer, the line, and the clients' reader slots.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "velto_websocket_proxy/proxy_status_block.h"

namespace velto::websocket {
namespace {

class StatusBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    auto created = StatusBlock::create(name, error);
    ASSERT_TRUE(created) << error;
    block.emplace(std::move(*created));
  }
  // Each test runs in a process of its own, maybe beside the others.
  const std::string name = "VeltoStatusBlockTest_" + std::to_string(platform::currentProcessId()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::optional<StatusBlock> block;
};

TEST_F(StatusBlockTest, AnAskIsAnsweredByTheNextLineAndSeenFromAnotherHandle) {
  int error = 0;
  std::optional<StatusBlock> asker = StatusBlock::open(name, error);
  ASSERT_TRUE(asker);
  EXPECT_EQ(block->pendingAsk(), 0u);

  const std::uint64_t first = asker->ask();
  const std::uint64_t second = asker->ask();
  EXPECT_EQ(block->pendingAsk(), second) << "one line answers every ask made so far";
  block->writeLine("clients=1", block->pendingAsk());
  EXPECT_GE(asker->answered(), first);
  EXPECT_GE(asker->answered(), second);
  EXPECT_EQ(asker->readLine(), "clients=1");
  EXPECT_EQ(block->pendingAsk(), 0u);

  // The log's own line answers nobody, and a line longer than the room is cut to it.
  block->writeLine(std::string(kStatusLineCapacity + 10, 'x'), 0);
  EXPECT_EQ(asker->readLine(), std::string(kStatusLineCapacity, 'x'));
  EXPECT_EQ(asker->answered(), second);
}

TEST_F(StatusBlockTest, ReaderSlotsAreClaimedOncePerPidAndFreedForOthers) {
  const int slot = block->claimSlot(100);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(block->claimSlot(100), slot) << "a pid that holds a slot keeps it";
  block->noteReadIndex(slot, 4096);
  EXPECT_EQ(block->readIndexOf(100), 4096u);
  EXPECT_EQ(block->readIndexOf(101), std::nullopt);

  for (std::uint32_t pid = 101; pid < 100 + kStatusReaderSlots; ++pid) EXPECT_GE(block->claimSlot(pid), 0);
  EXPECT_EQ(block->claimSlot(999), -1) << "all slots are taken";
  block->releaseSlotsOf(100);
  EXPECT_EQ(block->readIndexOf(100), std::nullopt);
  EXPECT_EQ(block->claimSlot(999), slot) << "the freed slot goes to the next client";
}

TEST(StatusBlock, OpeningWithoutAProxyFindsNothing) {
  int error = 0;
  EXPECT_FALSE(StatusBlock::open("VeltoStatusBlockTest_none", error));
  EXPECT_NE(error, 0);
}

TEST_F(StatusBlockTest, AReaderNeverSeesAHalfWrittenLine) {
  int error = 0;
  std::optional<StatusBlock> asker = StatusBlock::open(name, error);
  ASSERT_TRUE(asker);
  block->writeLine(std::string(1000, 'a'), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Lines of different lengths and letters, one after the other, as fast as they go.
    for (int i = 0; i < 20000; ++i) block->writeLine(std::string(500 + i % 1000, static_cast<char>('a' + i % 26)), 0);
    done = true;
  });
  int torn = 0, read = 0;
  while (!done) {
    const std::string line = asker->readLine();
    if (line.empty()) continue;  // the writer kept rewriting it
    ++read;
    if (line.find_first_not_of(line.front()) != std::string::npos) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << read << " lines read";
}

}  // namespace
}  // namespace velto::websocket
