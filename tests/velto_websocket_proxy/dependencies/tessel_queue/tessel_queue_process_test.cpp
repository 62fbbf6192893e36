// Both protocol rings across real processes, with records of the protocol's sizes: a reader of
// the broadcast ring that is stopped during a burst and continued gets only whole records and
// counts what it lost; writers of the request ring in other processes wait for the reader's
// published position, so that a reader slower than they are loses nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "self_describing_records.h"
#include "tessel_queue"
#include "test_queue_names.h"
#include "tests/support/child_process.h"

namespace {

using ByteQueue = tessel::TesselQueue<unsigned char>;
using kavory::testing::ChildOptions;
using kavory::testing::ChildProcess;
using kavory::testing::Streams;
using tessel::testing::recordProblem;
using tessel::testing::writeSelfDescribing;

constexpr std::uint32_t kEnd = 0xFFFFFFFFu;

// A `Data` record's length: its 18-byte head and a quote or trade message of a stream, now and
// then a longer frame.
std::uint32_t dataLength(std::uint32_t n) { return 18 + (n % 50 == 0 ? 1000 : 120 + (n * 7919u) % 200); }
// A `Subscribe`/`Unsubscribe` record's length: its 271-byte head and the stream's message.
std::uint32_t requestLength(std::uint32_t n) { return 271 + 40 + (n * 31u) % 60; }

TEST(TesselQueueProcessTest, aReaderStoppedDuringABurstGetsOnlyWholeRecordsAfterwards) {
  const std::string name = tessel::testing::uniqueQueueName("stopped");
  ByteQueue queue(65536, name);
  ChildProcess reader(
      [&] {
        ByteQueue ring(name);
        std::uint64_t readIndex = ring.initial_reading_index();
        std::vector<unsigned char> record(ring.longest_record());
        std::uint64_t lost = 0;
        std::uint64_t got = 0;
        std::uint32_t last = 0;
        std::printf("reading\n");
        std::fflush(stdout);
        for (;;) {
          const std::uint32_t count = ring.read_copy(readIndex, record.data(), lost);
          if (count == 0) {
            if (!ring.catch_up(readIndex, lost)) std::this_thread::yield();
            continue;
          }
          const std::string problem = recordProblem(record.data(), count);
          std::uint32_t sequence;
          std::memcpy(&sequence, record.data(), sizeof sequence);
          if (!problem.empty() || (got != 0 && sequence != kEnd && sequence <= last)) {
            std::printf("bad %s (sequence %u after %u)\n", problem.c_str(), sequence, last);
            return 1;
          }
          if (sequence == kEnd) break;
          last = sequence;
          ++got;
        }
        std::printf("got %llu lost %llu\n", static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(lost));
        return 0;
      },
      ChildOptions{Streams::capture});
  ASSERT_TRUE(reader.waitForOutput("reading", std::chrono::seconds(30)));
  std::uint32_t sequence = 1;
  const auto burst = [&](std::uint32_t records) {
    for (std::uint32_t i = 0; i < records; ++i, ++sequence) writeSelfDescribing(queue, sequence, dataLength(sequence));
  };
  burst(2000);
  reader.signal(SIGSTOP);
  burst(5000);  // some 1.5 MB: the stopped reader is lapped many times
  reader.signal(SIGCONT);
  burst(2000);
  // The end may be lost as any record is: it is written until the reader has seen one.
  std::optional<kavory::testing::ExitCode> exit;
  for (int i = 0; i < 3000 && !exit; ++i) {
    writeSelfDescribing(queue, kEnd, 64);
    exit = reader.exitWithin(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exit.has_value()) << reader.output();
  EXPECT_EQ(*exit, 0) << reader.output();
  unsigned long long got = 0, lost = 0;
  ASSERT_EQ(std::sscanf(reader.output().c_str(), "reading\ngot %llu lost %llu", &got, &lost), 2) << reader.output();
  EXPECT_GT(got, 0u);
  EXPECT_GT(lost, 0u) << "the reader was never lapped: the case checks nothing";
}

TEST(TesselQueueProcessTest, requestWritersWaitForTheReaderAndNothingIsLost) {
  constexpr std::uint32_t kWriters = 3;
  constexpr std::uint32_t kRecords = 1000;  // about 100 KiB each, against a ring of 64 KiB
  const std::string name = tessel::testing::uniqueQueueName("requests");
  ByteQueue queue(65536, name);
  std::uint64_t readIndex = queue.initial_reading_index();
  queue.publish_read_position(readIndex);
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<ChildProcess>(
        [&, w] {
          ByteQueue ring(name);
          for (std::uint32_t n = 0; n < kRecords; ++n) {
            if (!writeSelfDescribing(ring, (w << 24) | n, requestLength(n), std::chrono::seconds(30))) return 1;
          }
          return 0;
        },
        ChildOptions{Streams::capture}));
  }
  // The reader reads in place, as the proxy does, and is slower than the writers.
  std::vector<std::uint32_t> next(kWriters, 0);
  std::uint32_t seen = 0;
  std::string problem;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (seen < kWriters * kRecords && problem.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto [bytes, count] = queue.read(readIndex);
    if (bytes == nullptr) {
      std::this_thread::yield();
      continue;
    }
    problem = recordProblem(bytes, count);
    std::uint32_t sequence;
    std::memcpy(&sequence, bytes, sizeof sequence);
    const std::uint32_t w = sequence >> 24;
    if (problem.empty() && (w >= kWriters || (sequence & 0xFFFFFF) != next[w]))
      problem = "record " + std::to_string(sequence) + " out of turn";
    if (w < kWriters) ++next[w];
    ++seen;
    queue.publish_read_position(readIndex);
    if (seen % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(problem, "");
  EXPECT_EQ(seen, kWriters * kRecords);
  for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0) << "a writer gave up waiting";
}

}  // namespace
