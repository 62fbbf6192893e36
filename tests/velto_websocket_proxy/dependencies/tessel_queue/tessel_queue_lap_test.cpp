// What a reader in another process gets from read_copy when producers lap it, and how producers
// that reserve_within wait for the reader that published its position. Records describe
// themselves (sequence, length, a pattern of both), so a reader can tell a whole record from one
// that another lap's bytes cut into.
#include "tessel_queue"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "self_describing_records.h"

namespace {

using ByteQueue = tessel::TesselQueue<unsigned char>;
using tessel::testing::recordProblem;
using tessel::testing::writeSelfDescribing;

constexpr auto kForever = std::chrono::hours(1);

struct Got {
  std::vector<std::uint32_t> sequences;
  std::uint64_t lost = 0;
  std::string problem;
};

// Reads everything there is to read now, catching up once the queue looks quiet.
Got drain(const ByteQueue& queue, std::uint64_t& readIndex) {
  Got got;
  std::vector<unsigned char> buffer(queue.longest_record());
  for (;;) {
    const std::uint32_t count = queue.read_copy(readIndex, buffer.data(), got.lost);
    if (count == 0) {
      if (queue.catch_up(readIndex, got.lost)) continue;
      return got;
    }
    const std::string problem = recordProblem(buffer.data(), count);
    if (!problem.empty() && got.problem.empty()) got.problem = problem;
    std::uint32_t sequence;
    std::memcpy(&sequence, buffer.data(), sizeof sequence);
    got.sequences.push_back(sequence);
  }
}

// Each case writes records of the given lengths, with the reader standing at the first record,
// and says which records a reader must get and at least how much it lost.
struct LapCase {
  const char* what;
  std::vector<std::uint32_t> lengths;    // one record each, sequence = position in this list
  std::vector<std::uint32_t> abandoned;  // sequences reserved and never published
  std::vector<std::uint32_t> expected;   // sequences the reader gets, in order
  std::uint64_t lost;
  std::uint64_t start = 0;  // where the reader stands
};

class TesselQueueLapTest : public ::testing::TestWithParam<LapCase> {};

TEST_P(TesselQueueLapTest, aLappedReaderGetsOnlyWholeRecordsAndCountsWhatItLost) {
  const LapCase& c = GetParam();
  ByteQueue queue(64);
  for (std::uint32_t sequence = 0; sequence < c.lengths.size(); ++sequence) {
    bool abandon = false;
    for (std::uint32_t a : c.abandoned) abandon |= a == sequence;
    if (abandon)
      queue.reserve(c.lengths[sequence]);
    else
      writeSelfDescribing(queue, sequence, c.lengths[sequence]);
  }
  std::uint64_t readIndex = c.start;
  const Got got = drain(queue, readIndex);
  EXPECT_EQ(got.problem, "");
  EXPECT_EQ(got.sequences, c.expected);
  EXPECT_EQ(got.lost, c.lost);
  EXPECT_EQ(readIndex, queue.initial_reading_index()) << "caught up with the producers";
}

INSTANTIATE_TEST_SUITE_P(
    Laps, TesselQueueLapTest,
    ::testing::Values(
        // Record 0 keeps its slot, but record 8 (index 68) runs through its middle.
        LapCase{"cutInTheMiddle", {8, 8, 8, 8, 8, 8, 8, 12, 8}, {}, {3, 4, 5, 6, 7, 8}, 24},
        // The reader stands at a record nobody finished; the ring went round without a record
        // starting there again, so only catch_up moves it on.
        LapCase{"heldBackByAnAbandonedRecord", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {1}, {5, 6, 7, 8, 9}, 40, 10},
        // A record of a later lap starts where the reader stands.
        LapCase{"aLaterLapStartsHere", {16, 16, 16, 16, 16, 16, 16}, {}, {4, 5, 6}, 64},
        // Not lapped at all: everything, nothing lost.
        LapCase{"keptUp", {20, 20, 20}, {}, {0, 1, 2}, 0}),
    [](const auto& param) { return std::string(param.param.what); });

// Slot contents that no publish of a whole record leaves (another process wrote them over) make
// the reader move on, never read outside the data array.
TEST(TesselQueueLapTest, aSlotCountNoRecordHasIsPassedOver) {
  ByteQueue queue(64, 32);
  writeSelfDescribing(queue, 0, 16);
  writeSelfDescribing(queue, 1, 16);
  for (const std::uint32_t bad : {0u, 33u, 0xFFFFFFFFu}) {
    // A publish with a count the queue never reserves, as a corrupt slot shows it.
    const std::uint64_t index = queue.initial_reading_index() - 16;
    queue.publish(index, bad);
    std::uint64_t readIndex = index;
    std::vector<unsigned char> buffer(queue.longest_record());
    std::uint64_t lost = 0;
    EXPECT_EQ(queue.read_copy(readIndex, buffer.data(), lost), 0u) << bad;
    EXPECT_GT(lost, 0u) << bad;
    writeSelfDescribing(queue, 2, 16);
    const std::uint32_t count = queue.read_copy(readIndex, buffer.data(), lost);
    EXPECT_EQ(recordProblem(buffer.data(), count), "") << bad;
  }
}

TEST(TesselQueueRoomTest, writersWaitForThePublishedReadPositionAndGiveUpWithNothingReserved) {
  ByteQueue queue(64);
  // Nobody published a position: reserving never waits, as on the broadcast queue.
  EXPECT_EQ(queue.reserve_within(40, kForever), std::optional<std::uint64_t>(0));
  queue.publish_read_position(40);
  EXPECT_EQ(queue.reserve_within(32, kForever), std::optional<std::uint64_t>(40));
  EXPECT_EQ(queue.reserve_within(32, kForever), std::optional<std::uint64_t>(72));
  // 104 + 8 would write over index 40, which the reader has not read.
  EXPECT_EQ(queue.reserve_within(8, std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_EQ(queue.initial_reading_index(), 104u) << "nothing reserved by a writer that gave up";
  // While the reader stays where it was, the next writer gives up at once (else this hangs).
  EXPECT_EQ(queue.reserve_within(8, kForever), std::nullopt);

  // A writer waiting for room goes on once the reader moves.
  std::optional<std::uint64_t> waited;
  std::atomic<bool> done{false};
  queue.publish_read_position(48);  // room for 8, not for 16
  EXPECT_EQ(queue.reserve_within(8, kForever), std::optional<std::uint64_t>(104));
  std::thread writer([&] {
    waited = queue.reserve_within(16, kForever);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "wrote over what the reader has not read";
  queue.publish_read_position(64);
  writer.join();
  EXPECT_EQ(waited, std::optional<std::uint64_t>(112));

  queue.withdraw_read_position();
  EXPECT_EQ(queue.reserve_within(64, kForever), std::optional<std::uint64_t>(128));
}

// A producer laps two readers again and again with records of a stream's sizes; whatever a
// reader gets must be a whole record, in the order written. Under ThreadSanitizer this also
// shows the copy and its check race with the producer as designed. (One producer: producers that
// lap one another are outside what the queue guards, see its header.)
TEST(TesselQueueLapTest, readersLappedByAProducerNeverGetACutRecord) {
  constexpr int kProducers = 1;
  constexpr int kReaders = 2;
  constexpr std::uint32_t kRecords = 20000;
  ByteQueue queue(4096);
  std::atomic<int> producing{kProducers};
  std::vector<Got> got(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::uint64_t readIndex = 0;
      std::vector<std::uint32_t> last(kProducers, 0);
      for (;;) {
        const bool finished = producing.load() == 0;
        Got pass = drain(queue, readIndex);
        got[r].lost += pass.lost;
        if (got[r].problem.empty()) got[r].problem = pass.problem;
        for (std::uint32_t sequence : pass.sequences) {
          const std::uint32_t producer = sequence >> 24;
          const std::uint32_t n = sequence & 0xFFFFFF;
          if (producer >= kProducers || (n < last[producer] && got[r].problem.empty()))
            got[r].problem = "record " + std::to_string(sequence) + " out of order";
          if (producer < kProducers) last[producer] = n;
          got[r].sequences.push_back(sequence);
        }
        if (finished) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // falls behind: gets lapped
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint32_t n = 0; n < kRecords; ++n) {
        const std::uint32_t length = n % 97 == 0 ? ByteQueue::max_record_elements : 24 + (n * 7919u) % 400;
        writeSelfDescribing(queue, (static_cast<std::uint32_t>(p) << 24) | n, length);
      }
      producing.fetch_sub(1);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(got[r].problem, "") << "reader " << r;
    EXPECT_FALSE(got[r].sequences.empty()) << "reader " << r;
    EXPECT_GT(got[r].lost, 0u) << "reader " << r << " was never lapped: the case checks nothing";
  }
}

}  // namespace
