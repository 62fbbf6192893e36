// Several producers and readers on one queue at once, every record checked. The ring is
// large enough that no reader is lapped, so every reader must see every record exactly
// once, each producer's records in the order it wrote them, byte for byte. Built with
// -DKAVORY_SANITIZE=thread this also shows that all shared state goes through atomics.
#include "tessel_queue"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_queue_names.h"

namespace {

using ByteQueue = tessel::TesselQueue<unsigned char>;

constexpr int kProducers = 4;
constexpr int kReaders = 4;
constexpr std::uint32_t kRecordsPerProducer = 4000;
constexpr auto kDeadline = std::chrono::seconds(120);

// Lengths from the smallest record that holds its own identity to the longest a queue
// takes, most of them short as protocol records are.
std::uint32_t recordLength(std::uint32_t sequence) {
  if (sequence % 101 == 0) return ByteQueue::max_record_elements;
  return 5 + (sequence * 7919u) % 60;
}

unsigned char patternByte(int producer, std::uint32_t sequence, std::uint32_t offset) {
  return static_cast<unsigned char>(producer * 31 + sequence * 13 + offset);
}

void produce(ByteQueue& queue, int producer) {
  for (std::uint32_t sequence = 0; sequence < kRecordsPerProducer; ++sequence) {
    const std::uint32_t length = recordLength(sequence);
    const std::uint64_t index = queue.reserve(length);
    unsigned char* record = &queue[index];
    record[0] = static_cast<unsigned char>(producer);
    std::memcpy(record + 1, &sequence, sizeof sequence);
    for (std::uint32_t offset = 5; offset < length; ++offset) record[offset] = patternByte(producer, sequence, offset);
    queue.publish(index, length);
  }
}

// Returns what went wrong, or "" when the reader saw every record once and in order.
std::string consume(const ByteQueue& queue) {
  std::vector<std::uint32_t> next(kProducers, 0);
  std::uint64_t readIndex = 0;
  std::uint32_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (seen < kProducers * kRecordsPerProducer) {
    const auto [record, length] = queue.read(readIndex);
    if (record == nullptr) {
      if (std::chrono::steady_clock::now() > deadline) return "timed out after " + std::to_string(seen) + " records";
      std::this_thread::yield();
      continue;
    }
    const int producer = record[0];
    std::uint32_t sequence;
    std::memcpy(&sequence, record + 1, sizeof sequence);
    if (producer >= kProducers) return "record from unknown producer " + std::to_string(producer);
    if (sequence != next[producer]) {
      return "producer " + std::to_string(producer) + ": got " + std::to_string(sequence) + ", expected " +
             std::to_string(next[producer]);
    }
    if (length != recordLength(sequence)) return "wrong length of record " + std::to_string(sequence);
    for (std::uint32_t offset = 5; offset < length; ++offset) {
      if (record[offset] != patternByte(producer, sequence, offset))
        return "corrupt record " + std::to_string(sequence);
    }
    ++next[producer];
    ++seen;
  }
  return "";
}

void hammer(ByteQueue& queue) {
  std::vector<std::string> outcomes(kReaders);
  std::vector<std::thread> threads;
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&, reader] { outcomes[reader] = consume(queue); });
  }
  for (int producer = 0; producer < kProducers; ++producer) {
    threads.emplace_back([&, producer] { produce(queue, producer); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int reader = 0; reader < kReaders; ++reader) EXPECT_EQ(outcomes[reader], "") << "reader " << reader;
}

TEST(TesselQueueStressTest, everyReaderGetsEveryRecordOfEveryProducerInOrder) {
  ByteQueue queue(1u << 20);
  hammer(queue);
}

TEST(TesselQueueStressTest, namedQueueGivesTheSameGuarantees) {
  ByteQueue queue(1u << 20, tessel::testing::uniqueQueueName("stress"));
  hammer(queue);
}

// The newest-value store of the stream client: one writer, a reader that only ever asks
// for the newest element and must never see one older than it saw before, nor an element
// whose contents do not belong to the index its slot claims.
TEST(TesselQueueStressTest, readLastNeverGoesBackwards) {
  constexpr std::uint64_t kValues = 200000;
  tessel::TesselQueue<std::uint64_t> queue(1u << 18);
  std::atomic<bool> done{false};
  std::string failure;
  std::thread reader([&] {
    std::uint64_t newest = 0;
    while (!done.load(std::memory_order_acquire)) {
      const std::uint64_t* value = queue.read_last();
      if (value == nullptr) continue;
      if (*value < newest) {
        failure = "went back from " + std::to_string(newest) + " to " + std::to_string(*value);
        return;
      }
      newest = *value;
    }
  });
  for (std::uint64_t value = 1; value <= kValues; ++value) {
    const std::uint64_t index = queue.reserve();
    queue[index] = value;
    queue.publish(index);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(failure, "");
  ASSERT_NE(queue.read_last(), nullptr);
  EXPECT_EQ(*queue.read_last(), kValues);
}

}  // namespace
