// Named queues as other processes see them: the bytes of the object, creating, attaching
// and opening by name, and the failures of each.
#include "tessel_queue"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shared_memory.h"
#include "test_queue_names.h"

namespace {

using ByteQueue = tessel::TesselQueue<unsigned char>;

// The sum is 64 header bytes plus 17 bytes (a 16-byte slot and a 1-byte element) for each ring
// position and each of 1024 spare ones: 64 + (65536 + 1024) * 17 = 1131584.
static_assert(ByteQueue::storage_length(65536) == 1131584);
static_assert(ByteQueue::storage_length(16777216) == 285230144);
// Beyond 32 bits, also where size_t has 32: such a queue is refused there, never mapped short.
static_assert(ByteQueue::storage_length(268435456) == 4563420224);
// 2147483648 is the largest power of two a 32-bit capacity can hold, so no valid capacity gives a
// longer object.
static_assert(ByteQueue::storage_length(2147483648u) == 36507239488);

// The raw bytes of a named object, mapped independently of any queue.
class RawObject {
 public:
  // Maps twice, because the full length follows from the capacity, which is itself stored in the
  // header. It throws on failure, since a constructor cannot use the ASSERT macros, which return a
  // value-less result.
  explicit RawObject(const std::string& name) {
    int error = 0;
    shm_ = platform::SharedMemory::openExisting(name, error);
    if (!shm_) throw std::runtime_error("cannot open " + name + ": " + std::to_string(error));
    std::uint32_t size = 0;
    {
      platform::SharedMemoryView header = shm_.map(64, error);
      if (!header) throw std::runtime_error("cannot map " + name + ": " + std::to_string(error));
      std::memcpy(&size, static_cast<unsigned char*>(header.data()) + 8, sizeof size);
    }
    // The capacity must be intact at this moment. A test that wants to damage the header has to
    // build its RawObject first and write afterwards.
    view_ = shm_.map(ByteQueue::mappable_length(size), error);
    if (!view_) throw std::runtime_error("cannot map " + name + ": " + std::to_string(error));
  }
  // Offsets count bytes from the start of the object and are not checked against the mapped
  // length.
  unsigned char* at(std::size_t offset) { return static_cast<unsigned char*>(view_.data()) + offset; }
  // The accessors copy through memcpy, so any offset works whatever its alignment. They are not
  // atomic, so they belong where no producer is writing at the same time.
  std::uint64_t u64(std::size_t offset) {
    std::uint64_t value;
    std::memcpy(&value, at(offset), sizeof value);
    return value;
  }
  std::uint32_t u32(std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, at(offset), sizeof value);
    return value;
  }
  void setU32(std::size_t offset, std::uint32_t value) { std::memcpy(at(offset), &value, sizeof value); }
  void setU64(std::size_t offset, std::uint64_t value) { std::memcpy(at(offset), &value, sizeof value); }

 private:
  platform::SharedMemory shm_;
  platform::SharedMemoryView view_;
};

// Slots follow the 64-byte header at 16 bytes each, with the record's index at byte 0 and its
// element count at byte 8; slot 1 starts at 80. The position must already be reduced to the ring,
// as in index & mask().
constexpr std::size_t slotOffset(std::uint64_t position) { return 64 + 16 * position; }

// Yields a fixed text when nothing is thrown, so a construction that wrongly succeeds shows up as
// a mismatch in the caller's comparison.
std::string failureText(const auto& construct) {
  try {
    construct();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

TEST(TesselQueueShmTest, creatorLaysOutHeaderSlotsAndDataAtTheirOffsets) {
  const std::string name = tessel::testing::uniqueQueueName("layout");
  ByteQueue queue(64, name);
  EXPECT_TRUE(queue.own());
  EXPECT_TRUE(queue.use_shm());
  // For capacity 64 this is 64 + 1088 * 17 = 18560 bytes.
  EXPECT_EQ(queue.mapped_length(), 64u + (64u + 1024u) * 17u);

  const std::uint64_t index = queue.reserve(3);
  std::memcpy(&queue[index], "abc", 3);
  queue.publish(index, 3);

  RawObject raw(name);
  // The counter advances by elements, not by records: one record of three elements moves it to 3.
  EXPECT_EQ(raw.u64(0), 3u) << "reservation counter";
  EXPECT_EQ(raw.u32(8), 64u) << "capacity";
  for (std::size_t offset = 12; offset < 64; ++offset) ASSERT_EQ(*raw.at(offset), 0) << offset;
  EXPECT_EQ(raw.u64(slotOffset(0)), 0u) << "slot 0 holds the record at index 0";
  EXPECT_EQ(raw.u32(slotOffset(0) + 8), 3u) << "its element count";
  // Slot 1 still has its initial values, since a record is described only in the slot of its first
  // element.
  EXPECT_EQ(raw.u64(slotOffset(1)), 0u);
  EXPECT_EQ(raw.u32(slotOffset(1) + 8), 1u);
  EXPECT_EQ(raw.u32(slotOffset(64 + 1023) + 8), 1u) << "every slot, spare ones too, is initialised";
  // The data starts at 64 + 16 * 1088 = 17472.
  EXPECT_EQ(std::memcmp(raw.at(slotOffset(64 + 1024)), "abc", 3), 0) << "data after the slots";
}

TEST(TesselQueueShmTest, newQueueMarksSlotZeroUnpublished) {
  const std::string name = tessel::testing::uniqueQueueName("fresh");
  ByteQueue queue(8, name);
  RawObject raw(name);
  // An index of 0 here would look like a published record to a reader starting at 0. Other slots
  // can start with index 0, because it differs from their own position.
  EXPECT_EQ(raw.u64(slotOffset(0)), ~std::uint64_t{0});
}

TEST(TesselQueueShmTest, openingTakesCapacityAndLengthFromTheHeader) {
  const std::string name = tessel::testing::uniqueQueueName("open");
  ByteQueue creator(65536, name);
  ByteQueue opened(name);
  EXPECT_FALSE(opened.own());
  EXPECT_EQ(opened.size(), 65536u);
  EXPECT_EQ(opened.mask(), 65535u);
  EXPECT_EQ(opened.buffered_length(), 65536u + 1024u);
  // The length is the one asserted for 65536 at the top, reached here without the opener being
  // told any capacity.
  EXPECT_EQ(opened.mapped_length(), 1131584u);

  const std::uint64_t index = creator.reserve(2);
  std::memcpy(&creator[index], "hi", 2);
  creator.publish(index, 2);
  std::uint64_t readIndex = 0;
  const auto [first, count] = opened.read(readIndex);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::memcmp(first, "hi", 2), 0);
}

TEST(TesselQueueShmTest, creatingAnExistingNameAttachesWithoutTouchingIt) {
  const std::string name = tessel::testing::uniqueQueueName("attach");
  ByteQueue creator(64, name);
  const std::uint64_t index = creator.reserve(4);
  std::memcpy(&creator[index], "kept", 4);
  creator.publish(index, 4);

  ByteQueue attached(64, name);
  EXPECT_FALSE(attached.own());
  // The counter was taken over as it stood, after the four elements already reserved.
  EXPECT_EQ(attached.initial_reading_index(), 4u);
  std::uint64_t readIndex = 0;
  const auto [first, count] = attached.read(readIndex);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(std::memcmp(first, "kept", 4), 0);
  RawObject raw(name);
  // Initialising again would have put the all-ones index here and hidden the record from readers.
  EXPECT_EQ(raw.u64(slotOffset(0)), 0u) << "slot 0 was not re-initialised";
}

// The numbers are Linux errno values: 2 is ENOENT, 22 is EINVAL.
TEST(TesselQueueShmTest, failuresCarryTheirTextAndSystemErrorNumber) {
  const std::string existing = tessel::testing::uniqueQueueName("small");
  ByteQueue small(64, existing);
  struct Case {
    const char* what;
    std::function<void()> construct;
    std::string text;
  };
  const Case cases[] = {
      {"opening a missing name", [] { ByteQueue{tessel::testing::uniqueQueueName("missing")}; },
       "Failed to open shm. err=2"},
      {"creating an unusable name",
       [] {
         ByteQueue{64, "no/slashes"};
       },
       "Failed to create shm. err=22"},
      // Mapping past the end of the existing object would crash on first touch.
      {"attaching with a larger capacity than the object's",
       [&] {
         // Capacity 128 needs 64 + 1152 * 17 = 19648 bytes, but the object made for 64 has only
         // 18560.
         ByteQueue{128, existing};
       },
       "Failed to map shm. err=22"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureText(c.construct), c.text) << c.what;
}

TEST(TesselQueueShmTest, openingAQueueItsCreatorHasNotFinishedCountsAsMissing) {
  const std::string name = tessel::testing::uniqueQueueName("halfmade");
  ByteQueue creator(64, name);
  RawObject raw(name);
  // Zero is what a header holds before its capacity is written; 3 and 100 are not powers of two.
  for (std::uint32_t unfinished : {0u, 3u, 100u}) {
    raw.setU32(8, unfinished);
    EXPECT_EQ(failureText([&] { ByteQueue opened(name); }), "Failed to open shm. err=2") << unfinished;
  }
  // Putting the capacity back makes the same object open again, which shows that this field alone
  // caused the refusals.
  raw.setU32(8, 64);
  EXPECT_EQ(ByteQueue(name).size(), 64u);
}

TEST(TesselQueueShmTest, readerWhoseSlotHoldsAnIndexNoReservationMadeStartsOver) {
  const std::string name = tessel::testing::uniqueQueueName("reinit");
  ByteQueue queue(8, name);
  for (unsigned char value : {10, 11, 12}) {
    const std::uint64_t index = queue.reserve();
    queue[index] = value;
    queue.publish(index);
  }
  RawObject raw(name);
  // The counter is 3, so index 1000 cannot belong to any reservation. The reader at 2 goes back to
  // 0 instead of jumping ahead to 1000.
  raw.setU64(slotOffset(2), 1000);  // left over from storage with a longer history

  std::uint64_t readIndex = 2;
  const auto [first, count] = queue.read(readIndex);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, 10) << "the first record";
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(readIndex, 1u);
}

TEST(TesselQueueShmTest, aSlotCountNoPublishLeavesIsBoundedToTheDataArray) {
  // Another process may write a slot over: the reader must neither stay on the record for ever
  // (count 0) nor read past the mapping.
  const std::string name = tessel::testing::uniqueQueueName("count");
  ByteQueue queue(8, name);
  for (const std::uint32_t written : {0u, queue.longest_record() + 1, ~0u}) {
    SCOPED_TRACE(written);
    // Starting from the counter on each pass keeps the pass independent of where the previous
    // bounded count left the reader.
    std::uint64_t readIndex = queue.initial_reading_index();
    const std::uint64_t index = queue.reserve();
    queue[index] = 7;
    queue.publish(index);
    // This must come after publish(), which writes the count itself and would replace the bad
    // value.
    RawObject(name).setU32(slotOffset(index & queue.mask()) + 8, written);
    const auto [first, count] = queue.read(readIndex);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, queue.longest_record());
    // The index has to advance by the same bounded count that was returned, not by the raw one in
    // the slot.
    EXPECT_EQ(readIndex, index + count);
  }
}

// Whatever another process left in the header and the slots, a copying reader stays inside the
// mapping and its buffer, hands out no count beyond the longest record, and comes to rest.
TEST(TesselQueueShmTest, aCopyingReaderOfGarbageStaysInsideTheMappingAndItsBuffer) {
  const std::string name = tessel::testing::uniqueQueueName("garbage");
  ByteQueue queue(64, name);
  RawObject raw(name);
  // Fixed seeds make a failing run repeatable, and the trace names the seed.
  for (const std::uint32_t seed : {1u, 7u, 1234u, 99991u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    // Counter and slots as a writer that went wrong, or a stranger, might leave them: small
    // values near the reader's index as well as any 64-bit value.
    const auto near = [&] { return random() % 4 == 0 ? random() : random() % 4096; };
    raw.setU64(0, near());
    // The loop covers the spare slots as well as those of the ring.
    for (std::uint32_t slot = 0; slot < queue.buffered_length(); ++slot) {
      raw.setU64(slotOffset(slot), near());
      raw.setU32(slotOffset(slot) + 8, static_cast<std::uint32_t>(random() % 3 == 0 ? random() : random() % 2048));
    }
    // Sized to exactly the longest record, so a copy longer than that would leave the allocation.
    std::vector<unsigned char> buffer(queue.longest_record());
    for (int start = 0; start < 200; ++start) {
      std::uint64_t readIndex = near();
      std::uint64_t lost = 0;
      // Garbage slots can lead from one apparent record to the next, so the number of steps is
      // limited.
      for (int step = 0; step < 50; ++step) {
        const std::uint32_t count = queue.read_copy(readIndex, buffer.data(), lost);
        ASSERT_LE(count, queue.longest_record());
        // A count of 0 ends the walk only if catch_up() did not move the index either; if it did,
        // there may be something to read at the new place.
        if (count == 0 && !queue.catch_up(readIndex, lost)) break;
      }
    }
  }
}

}  // namespace
