#include "message_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tessel::net {
namespace {

// Small enough that the second message of 30 bytes, 35 with its header, no longer fits behind the
// first.
constexpr std::uint32_t small_ring = 64;

std::string text_of(std::span<std::byte> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool write_text(message_ring& ring, const std::string& text, std::uint32_t remaining = 0) {
  return ring.write(text.data(), static_cast<std::uint32_t>(text.size()), remaining);
}

// The text is copied out before consume(), because read() returns a view into the ring and the
// writer may reuse that space afterwards.
std::string take(message_ring& ring) {
  const std::string text = text_of(ring.read());
  ring.consume();
  return text;
}

// A ring over storage the test can look into.
struct visible_ring {
  // Declared before the ring, which takes its address: members are initialized in the order of
  // their declaration.
  std::vector<std::byte> storage = std::vector<std::byte>(small_ring);
  message_ring ring{storage.data(), small_ring};
  int kind_at(std::size_t offset) const { return static_cast<int>(storage[offset]); }
};

TEST(MessageRing, PartsBecomeOneMessageOnlyAfterTheLastPart) {
  message_ring ring(small_ring);
  // The 5 is the length of "world", still to come.
  ASSERT_TRUE(write_text(ring, "hello ", 5));
  EXPECT_TRUE(ring.read().empty());
  ASSERT_TRUE(write_text(ring, "world"));
  EXPECT_EQ(text_of(ring.read()), "hello world");
  EXPECT_EQ(text_of(ring.read()), "hello world") << "read() keeps the message until consume()";
  ring.consume();
  EXPECT_TRUE(ring.read().empty());
}

TEST(MessageRing, RefusesAMessageThatReachesTheCapacityAndTheNextOneIsUnaffected) {
  message_ring ring(small_ring);
  // 59 bytes and the header make 64, the whole capacity, which is already too much. The longest
  // message accepted has 58 bytes, as written further down.
  EXPECT_FALSE(write_text(ring, std::string(small_ring - message_ring::header_size, 'x')));
  // Refused at its first part, by what the later parts announce.
  EXPECT_FALSE(write_text(ring, std::string(16, 'h'), small_ring - 16 - message_ring::header_size));
  // In 32 bits 1 + 0xFFFFFFFF wraps to 0, so a plain sum would make this message look tiny.
  EXPECT_FALSE(ring.write("x", 1, 0xFFFFFFFFu)) << "a remaining count that overflows is refused too";
  // An empty message could not be told from the empty view that read() gives when nothing is
  // there.
  EXPECT_FALSE(ring.write("", 0, 0));
  ASSERT_TRUE(write_text(ring, std::string(small_ring - message_ring::header_size - 1, 'y')));
  EXPECT_EQ(take(ring), std::string(small_ring - message_ring::header_size - 1, 'y'));
  ASSERT_TRUE(write_text(ring, "next"));
  EXPECT_EQ(take(ring), "next");
}

TEST(MessageRing, MessageThatWouldCrossTheEndFollowsAFillerAtPositionZero) {
  visible_ring r;
  ASSERT_TRUE(write_text(r.ring, std::string(30, 'a')));  // record [0, 35)
  EXPECT_EQ(take(r.ring), std::string(30, 'a'));
  ASSERT_TRUE(write_text(r.ring, std::string(30, 'b')));  // 35 + 35 > 64
  EXPECT_EQ(r.kind_at(35), 2) << "filler";
  EXPECT_EQ(r.kind_at(0), 0) << "message record at the start";
  // The message has to lie in one piece directly behind its header, since the reader gets a single
  // span.
  const std::span<std::byte> message = r.ring.read();
  EXPECT_EQ(message.data(), r.storage.data() + message_ring::header_size);
  EXPECT_EQ(text_of(message), std::string(30, 'b'));
}

TEST(MessageRing, ExactFitAtTheEndNeedsNoFiller) {
  visible_ring r;
  // 27 bytes and the header make 32, so two records fill the 64 bytes to the last one.
  ASSERT_TRUE(write_text(r.ring, std::string(27, 'a')));  // [0, 32)
  ASSERT_TRUE(write_text(r.ring, std::string(27, 'b')));  // [32, 64)
  EXPECT_EQ(take(r.ring), std::string(27, 'a'));
  EXPECT_EQ(take(r.ring), std::string(27, 'b'));
  ASSERT_TRUE(write_text(r.ring, "c"));
  EXPECT_EQ(r.kind_at(0), 0);
  EXPECT_EQ(take(r.ring), "c");
}

// One sequence of write() calls whose numbers do not agree. {16, 10} announces 26 bytes in all; a
// last part of 20 makes 36, one of 4 only 20. In the third case 46 bytes are announced and
// delivered, but after 26 of them 20 are left, not 25.
struct mismatch_case {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // length, remaining
};

class MessageRingMismatch : public testing::TestWithParam<mismatch_case> {};

// Parts whose lengths contradict the announced remaining counts would leave unwritten bytes
// inside the record or write past it: the message is published as invalid and skipped.
TEST_P(MessageRingMismatch, PublishesAnInvalidRecordThatTheReaderSkips) {
  visible_ring r;
  testing::internal::CaptureStdout();
  for (const auto& [length, remaining] : GetParam().parts) {
    const std::string part(length, 'p');
    // The writer is not told of the contradiction: each call succeeds, and only the reader's side
    // drops the message.
    EXPECT_TRUE(write_text(r.ring, part, remaining));
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  // The exact text also shows that the message is reported once, however many parts follow.
  EXPECT_EQ(printed, "message messed up, mark buffer invalid. begin=0");
  EXPECT_EQ(r.kind_at(0), 1);
  EXPECT_TRUE(r.ring.read().empty());
  ASSERT_TRUE(write_text(r.ring, "intact"));
  EXPECT_EQ(take(r.ring), "intact");
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageRingMismatch,
                         testing::Values(mismatch_case{"LaterPartTooLong", {{16, 10}, {20, 0}}},
                                         mismatch_case{"LaterPartTooShort", {{16, 10}, {4, 0}}},
                                         // Adds up in the end, but the middle part lied: a
                                         // gap of stale bytes would be published as valid.
                                         mismatch_case{"MiddlePartLies", {{16, 30}, {10, 25}, {20, 0}}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(MessageRing, InvalidRecordBeforeAMessageIsSkippedInTheSameRead) {
  message_ring ring(small_ring);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_text(ring, "abc", 2));
  // Four bytes where two were announced, which makes the record invalid.
  ASSERT_TRUE(write_text(ring, "defg"));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(write_text(ring, "good"));
  // take() reads only once, so read() itself has to step over the invalid record and must not
  // return empty for it.
  EXPECT_EQ(take(ring), "good");
}

// The producer must wait for the consumer even when the reader stands exactly where the
// next record would start: the ring is full, not empty.
TEST(MessageRing, WriterWaitsRatherThanOverwriteAnUnreadMessage) {
  message_ring ring(small_ring);
  ASSERT_TRUE(write_text(ring, std::string(30, 'a')));  // [0, 35)
  std::atomic<bool> written{false};
  std::thread writer([&] {
    write_text(ring, std::string(30, 'b'));  // filler at 35, then [64, 99) over the unread [0, 35)
    written = true;
  });
  // Gives the writer time to reach its wait. On a slow machine the check below proves less but
  // does not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written);
  EXPECT_EQ(text_of(ring.read()), std::string(30, 'a'));
  // Frees the space the writer waits for; without it join() would never return.
  ring.consume();
  writer.join();
  EXPECT_EQ(take(ring), std::string(30, 'b'));
}

TEST(MessageRing, ResetWhileTheWriterWaitsFailsTheWriteAndDropsTheMessage) {
  message_ring ring(small_ring);
  // 45 bytes with the header leave 19, too few for the second message of the same size.
  ASSERT_TRUE(write_text(ring, std::string(40, 'a')));
  // -1 while the write has not returned, then 0 for refused or 1 for accepted.
  std::atomic<int> result{-1};
  std::thread writer([&] { result = write_text(ring, std::string(40, 'b')) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1) << "the writer should be waiting for space";
  ring.reset();
  writer.join();
  EXPECT_EQ(result, 0);
  // The reset dropped the unread first message too, not just the waiting one.
  EXPECT_TRUE(ring.read().empty());
  ASSERT_TRUE(write_text(ring, "after"));
  EXPECT_EQ(take(ring), "after");
}

TEST(MessageRing, ResetBetweenPartsDropsTheMessageInsteadOfPublishingItsTail) {
  message_ring ring(small_ring);
  ASSERT_TRUE(write_text(ring, "head-", 4));
  ring.reset();
  // With 0 remaining this part would pass for a whole message by itself, so the ring has to
  // remember that its head was dropped.
  EXPECT_FALSE(write_text(ring, "tail"));
  EXPECT_TRUE(ring.read().empty());
  // The refused tail ended the old message, so this write starts a new one.
  ASSERT_TRUE(write_text(ring, "whole"));
  EXPECT_EQ(take(ring), "whole");
}

// One producer writing two-part messages across many wraps of a small ring; the consumer
// checks each message whole and in order.
TEST(MessageRing, ProducerAndConsumerThreadsPassEveryMessageIntactAndInOrder) {
  constexpr int messages = 100000;
  message_ring ring(256);
  std::thread producer([&] {
    for (int i = 0; i < messages; ++i) {
      const std::string head = "#" + std::to_string(i) + ":";
      // Bodies of 1 to 97 bytes make the records differ in length, so they meet the end of the
      // ring at many offsets. The longest takes 7 + 97 + 5 = 109 of the 256 bytes.
      const std::string body(static_cast<std::size_t>(i % 97) + 1, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(write_text(ring, head, static_cast<std::uint32_t>(body.size())));
      ASSERT_TRUE(write_text(ring, body));
    }
  });
  // `i` moves on only with a message, so a lost, doubled or swapped one fails the comparison.
  for (int i = 0; i < messages;) {
    const std::span<std::byte> message = ring.read();
    if (message.empty()) {
      std::this_thread::yield();
      continue;
    }
    const std::string expected = "#" + std::to_string(i) + ":" +
                                 std::string(static_cast<std::size_t>(i % 97) + 1, static_cast<char>('a' + i % 26));
    ASSERT_EQ(text_of(message), expected);
    ring.consume();
    ++i;
  }
  producer.join();
}

// A consumer that resets now and then (as the service thread does when a connection is
// established or ends) must never see a message that lost its head or tail.
TEST(MessageRing, ConcurrentResetsNeverPublishAPartialMessage) {
  constexpr int messages = 50000;
  message_ring ring(256);
  std::atomic<bool> done{false};
  std::atomic<bool> consuming{false};
  std::thread producer([&] {
    // Not before the consumer runs: on a busy machine the producer could otherwise be through
    // before the consumer first looks, and the case would have checked nothing.
    while (!consuming) std::this_thread::yield();
    for (int i = 0; i < messages; ++i) {
      const std::string head(16, 'H');
      const std::string body = std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'b');
      if (write_text(ring, head, static_cast<std::uint32_t>(body.size()))) write_text(ring, body);
    }
    done = true;
  });
  int seen = 0;
  // At most one reset per message seen: resetting on every 64th empty look, a consumer on a
  // busy machine cut every write short, and saw nothing at all.
  int seenAtReset = -1;
  consuming = true;
  for (int round = 0; !done || !ring.read().empty(); ++round) {
    const std::span<std::byte> message = ring.read();
    if (!message.empty()) {
      const std::string text = text_of(message);
      ASSERT_GT(text.size(), 16u);
      ASSERT_EQ(text.substr(0, 16), std::string(16, 'H'));
      const int number = std::stoi(text.substr(16));
      ASSERT_EQ(text.size(), 16 + std::to_string(number).size() + static_cast<std::size_t>(number % 50));
      ring.consume();
      ++seen;
    }
    if (round % 64 == 0 && seen != seenAtReset) {
      ring.reset();
      seenAtReset = seen;
    }
  }
  producer.join();
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace tessel::net
