// What a reader sees of what producers reserve and publish, on local and on named storage
// alike: the two share every operation but construction.
#include "tessel_queue"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_queue_names.h"

namespace {

using Queue = tessel::TesselQueue<std::uint32_t>;

// The test parameter: each TEST_P below runs once for either kind of storage.
enum class Storage { Local, Named };

class TesselQueueTest : public ::testing::TestWithParam<Storage> {
 protected:
  // Each named queue gets a fresh name, so a test that makes several queues never attaches to an
  // earlier one.
  std::unique_ptr<Queue> make(std::uint32_t size) {
    if (GetParam() == Storage::Local) return std::make_unique<Queue>(size);
    return std::make_unique<Queue>(size, tessel::testing::uniqueQueueName("semantics"));
  }

  // Producer: one record whose elements count up from `first`.
  static std::uint64_t write(Queue& queue, std::uint32_t count, std::uint32_t first) {
    // The order matters: reserve() claims the positions, the elements are filled in, and only
    // publish() lets readers see them.
    const std::uint64_t index = queue.reserve(count);
    // Elements are reached by pointer from the first one, not by indexing each. A record that
    // crosses the ring's end thus runs on into the spare elements, where indexing would wrap to
    // the start.
    for (std::uint32_t i = 0; i < count; ++i) (&queue[index])[i] = first + i;
    queue.publish(index, count);
    return index;
  }

  // Consumer: the values of every record readable now, one vector per record.
  static std::vector<std::vector<std::uint32_t>> drain(const Queue& queue, std::uint64_t& readIndex) {
    std::vector<std::vector<std::uint32_t>> records;
    // Each read() moves readIndex past the record it returns, so the loop ends at the first
    // position with nothing published and the caller can resume from there.
    for (auto [first, count] = queue.read(readIndex); first != nullptr;
         std::tie(first, count) = queue.read(readIndex)) {
      // The values are copied out because the returned pointer refers to the ring, which later
      // records overwrite.
      records.emplace_back(first, first + count);
    }
    return records;
  }
};

using Records = std::vector<std::vector<std::uint32_t>>;

TEST_P(TesselQueueTest, acceptsOnlyPowerOfTwoCapacities) {
  for (std::uint32_t size : {1u, 2u, 1024u, 65536u}) {
    EXPECT_EQ(make(size)->size(), size);
  }
  // Zero needs refusing on its own account: the usual test, size & (size - 1), gives 0 for it as
  // for a power of two.
  for (std::uint32_t size : {0u, 3u, 100u, 1000u}) {
    try {
      make(size);
      ADD_FAILURE() << "capacity " << size << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "size must power of 2") << size;
    }
  }
}

TEST_P(TesselQueueTest, newQueueHasNothingUntilARecordIsPublished) {
  auto queue = make(64);
  std::uint64_t readIndex = 0;
  EXPECT_EQ(queue->read(readIndex).first, nullptr);
  EXPECT_EQ(readIndex, 0u);

  write(*queue, 5, 100);
  EXPECT_EQ(drain(*queue, readIndex), (Records{{100, 101, 102, 103, 104}}));
  // Read positions count elements, so one record of five moves the index from 0 to 5.
  EXPECT_EQ(readIndex, 5u);
  EXPECT_EQ(queue->read(readIndex), (std::pair<std::uint32_t*, std::uint32_t>{nullptr, 0}));
}

TEST_P(TesselQueueTest, unpublishedRecordHoldsBackTheRecordsBehindIt) {
  auto queue = make(64);
  const std::uint64_t first = queue->reserve(3);
  const std::uint64_t second = queue->reserve(2);
  ASSERT_EQ(first, 0u);
  ASSERT_EQ(second, 3u);
  (*queue)[second] = 30;
  (&(*queue)[second])[1] = 31;
  queue->publish(second, 2);

  std::uint64_t readIndex = 0;
  // The reader waits at 0 although the record at 3 is complete, so records come out in the order
  // of their reservation, not of their publication.
  EXPECT_TRUE(drain(*queue, readIndex).empty());

  for (std::uint32_t i = 0; i < 3; ++i) (&(*queue)[first])[i] = 10 + i;
  queue->publish(first, 3);
  EXPECT_EQ(drain(*queue, readIndex), (Records{{10, 11, 12}, {30, 31}}));
}

TEST_P(TesselQueueTest, skippingAnUnpublishedRecordLandsOnTheNextPublishedOneAcrossTheRingsEnd) {
  auto queue = make(8);
  std::uint64_t readIndex = 0;
  for (std::uint32_t i = 0; i < 6; ++i) write(*queue, 1, i);
  ASSERT_EQ(drain(*queue, readIndex).size(), 6u);
  EXPECT_FALSE(queue->skip_unpublished(readIndex));  // nothing reserved
  queue->reserve(3);                                 // positions 6 to 8: its writer ended
  EXPECT_FALSE(queue->skip_unpublished(readIndex));  // nothing behind it yet
  EXPECT_EQ(readIndex, 6u);
  queue->reserve(1);  // a writer still busy at 9
  write(*queue, 2, 50);
  ASSERT_TRUE(drain(*queue, readIndex).empty());
  // The counter is 12. Positions 8 and 9 map to slots 0 and 1, which still hold the drained
  // records 0 and 1. Only a comparison of full indexes tells those from new ones, and position 10
  // is the first whose slot matches.
  ASSERT_TRUE(queue->skip_unpublished(readIndex));
  EXPECT_EQ(readIndex, 10u);  // slot 2's older record (position 2) is not taken for it
  EXPECT_EQ(drain(*queue, readIndex), (Records{{50, 51}}));
}

TEST_P(TesselQueueTest, longestRecordRunsIntoTheSpareElementsAtTheEndOfTheRing) {
  auto queue = make(16);
  write(*queue, 15, 0);  // the next record starts at the last ring position
  // It starts at index 15, the last position of a ring of 16, so everything after its first
  // element lies in the spare part.
  const std::uint64_t index = write(*queue, Queue::max_record_elements, 1000);
  ASSERT_EQ(index & queue->mask(), 15u);

  std::uint64_t readIndex = index;
  const auto [first, count] = queue->read(readIndex);
  ASSERT_EQ(count, Queue::max_record_elements);
  // The pointer leads into the queue's own storage, and the record is contiguous from there, so
  // the reader need not join two pieces.
  EXPECT_EQ(first, &(*queue)[15]);
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(first[i], 1000 + i) << i;
}

TEST_P(TesselQueueTest, refusesRecordsThatDoNotFitBeforeClaimingAnything) {
  auto queue = make(16);
  for (std::size_t length : {std::size_t{0}, std::size_t{Queue::max_record_elements + 1},
                             // beyond 32 bits where size_t has them
                             sizeof(std::size_t) > 4 ? static_cast<std::size_t>(std::uint64_t{1} << 32)
                                                     : std::numeric_limits<std::size_t>::max()}) {
    EXPECT_THROW(queue->reserve(length), std::length_error) << length;
  }
  // The counter has not moved. Had a refused call claimed positions, readers would wait at a gap
  // that nobody publishes.
  EXPECT_EQ(queue->initial_reading_index(), 0u);
}

TEST_P(TesselQueueTest, readerFromOlderStorageStartsOverOnFreshStorage) {
  auto queue = make(8);
  // Index 40 maps to slot 0 (40 & 7) but lies beyond the fresh counter of 0, so the reader is sent
  // back to 0 and then finds the next record there.
  std::uint64_t readIndex = 40;  // slot 0 of fresh storage is unpublished
  EXPECT_EQ(queue->read(readIndex).first, nullptr);
  EXPECT_EQ(readIndex, 0u);
  write(*queue, 1, 7);
  EXPECT_EQ(drain(*queue, readIndex), (Records{{7}}));
}

TEST_P(TesselQueueTest, lappedReaderTakesTheNewerRecordInItsSlotAndGoesOnFromThere) {
  auto queue = make(8);
  for (std::uint32_t i = 0; i < 12; ++i) write(*queue, 1, i);
  std::uint64_t readIndex = 0;
  // Records 8 to 11 replaced 0 to 3 in slots 0 to 3. The reader at 0 finds index 8 in its slot and
  // continues from 9, so 4 to 7 are passed over although their slots still hold them.
  EXPECT_EQ(drain(*queue, readIndex), (Records{{8}, {9}, {10}, {11}}));
  EXPECT_EQ(readIndex, 12u);
}

TEST_P(TesselQueueTest, readLastPassesOverAnUnpublishedNewestRecord) {
  auto queue = make(8);
  EXPECT_EQ(queue->read_last(), nullptr);
  for (std::uint32_t i = 0; i < 10; ++i) write(*queue, 1, i);
  ASSERT_NE(queue->read_last(), nullptr);
  EXPECT_EQ(*queue->read_last(), 9u);

  // The counter becomes 11, but slot 2 still holds index 2 rather than 10, so the search steps
  // back to 9.
  queue->reserve(1);
  ASSERT_NE(queue->read_last(), nullptr);
  EXPECT_EQ(*queue->read_last(), 9u);
}

TEST_P(TesselQueueTest, readLastFindsNothingWhenNoRecordOfTheLastRingIsPublished) {
  auto queue = make(4);
  write(*queue, 1, 1);
  // These take positions 1 to 4. Position 4 shares slot 0 with the record at 0, which is still
  // intact but more than one ring behind the counter and so no longer counts as newest.
  for (int i = 0; i < 4; ++i) queue->reserve(1);
  EXPECT_EQ(queue->read_last(), nullptr);
}

TEST_P(TesselQueueTest, lateReaderSeesOnlyRecordsReservedAfterItStarted) {
  auto queue = make(64);
  write(*queue, 2, 1);
  // The starting index is the counter, here 2, so the record before it is never delivered.
  std::uint64_t readIndex = queue->initial_reading_index();
  EXPECT_TRUE(drain(*queue, readIndex).empty());
  write(*queue, 1, 9);
  EXPECT_EQ(drain(*queue, readIndex), (Records{{9}}));
}

// The generator gives the two runs readable name suffixes in place of the default numbers.
INSTANTIATE_TEST_SUITE_P(Storage, TesselQueueTest, ::testing::Values(Storage::Local, Storage::Named),
                         [](const auto& instance) { return instance.param == Storage::Local ? "Local" : "Named"; });

TEST(TesselQueueLocalTest, holdsAnyDefaultConstructibleElement) {
  tessel::TesselQueue<std::string> queue(4);
  EXPECT_EQ(queue.read_last(), nullptr);
  for (const char* text : {"first", "second"}) {
    const std::uint64_t index = queue.reserve();
    // This assigns to an element that is already constructed, so types that cannot be copied as
    // raw bytes work too.
    queue[index] = text;
    queue.publish(index);
  }
  ASSERT_NE(queue.read_last(), nullptr);
  EXPECT_EQ(*queue.read_last(), "second");
  EXPECT_EQ(queue[3], "");  // default-constructed
  EXPECT_FALSE(queue.use_shm());
  EXPECT_TRUE(queue.own());
}

TEST(TesselQueueLocalTest, carriesOnlyTheSpareElementsItsLongestRecordNeeds) {
  struct Case {
    std::uint32_t longest, buffered;
  };
  // A record of n elements starting at the last position needs n - 1 spare ones: 4 gives 16 + 3 =
  // 19, and 1 needs none.
  for (const Case c : {Case{Queue::max_record_elements, 16 + 1024}, Case{1, 16}, Case{4, 19}}) {
    Queue queue(16, c.longest);
    EXPECT_EQ(queue.buffered_length(), c.buffered) << c.longest;
    EXPECT_EQ(queue.longest_record(), c.longest);
    // The longest record fits where it starts at the last ring position; one more is refused.
    for (std::uint32_t i = 0; i < 15; ++i) queue.publish(queue.reserve(), 1);
    // The fifteen single records before it put this one at index 15, the worst case for running
    // over the end.
    const std::uint64_t index = queue.reserve(c.longest);
    for (std::uint32_t i = 0; i < c.longest; ++i) (&queue[index])[i] = 1000 + i;
    queue.publish(index, c.longest);
    std::uint64_t readIndex = index;
    const auto [first, count] = queue.read(readIndex);
    ASSERT_EQ(count, c.longest);
    EXPECT_EQ(first[c.longest - 1], 1000 + c.longest - 1);
    EXPECT_THROW(queue.reserve(c.longest + 1), std::length_error);
  }
  // The limit itself is checked on construction, at both ends of its range.
  for (std::uint32_t longest : {0u, Queue::max_record_elements + 1})
    EXPECT_THROW(Queue(16, longest), std::length_error);
}

}  // namespace
