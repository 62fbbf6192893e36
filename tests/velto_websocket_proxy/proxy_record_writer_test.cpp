// Records as the other side reads them off the queue: whole length, zeroed, header set,
// tail and `len` in place; and data that does not fit one record split so that a reader
// joining parts until `remaining` is 0 gets the frame back.
#include "velto_websocket_proxy/proxy_record_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velto::websocket {
namespace {

constexpr std::uint32_t kPid = 4321;

class ProxyRecordWriterTest : public ::testing::Test {
 protected:
  // The 0xAB fill is what gives the zero checks their force: a writer that skipped clearing its
  // record would leave these bytes in it, while a fresh buffer might happen to be zero already.
  ProxyRecordWriterTest() : queue_(1u << 16) {
    // Leftovers of earlier records, which a writer must not let through.
    for (std::uint32_t i = 0; i < queue_.buffered_length(); ++i) queue_[i] = 0xAB;
  }

  // A view straight into the ring, not a copy. Null `bytes` means that nothing is waiting to be
  // read.
  struct Read {
    const unsigned char* bytes;
    std::uint32_t count;
  };
  // The read moves readIndex_ past the record it returns, so successive calls walk the records in
  // publication order.
  Read next() {
    const auto [bytes, count] = queue_.read(readIndex_);
    return {bytes, count};
  }
  // Checks the half-open range from `from` up to `to`. An empty range passes, which the Send case
  // relies on: its tail starts right after `len`, so the range checked there is 14 to 14.
  static bool allZero(const unsigned char* bytes, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }

  ByteQueue queue_;
  std::uint64_t readIndex_ = 0;
};

TEST_F(ProxyRecordWriterTest, everyRecordIsPublishedWithItsLengthZeroedExceptHeaderAndTail) {
  // 22 bytes long, so the Data record below is 40 bytes with its tail at 18.
  const std::string text = "{\"action\":\"subscribe\"}";
  struct Case {
    MessageType type;
    Message* written;
    std::size_t length;
    std::size_t lenAt;  // 0: no tail
  };
  // The braced list is evaluated from top to bottom, so building the table also publishes the nine
  // records in the order the loop reads them. The lengths are plain numbers rather than sizeof, so
  // a changed field or padding in a record fails here instead of silently changing what two
  // processes exchange.
  const Case cases[] = {
      {MessageType::Register, &writeRecord<RegisterMessage>(queue_, kPid, MessageType::Register)->header, 298, 0},
      {MessageType::Unregister, writeHeader(queue_, kPid, MessageType::Unregister), 6, 0},
      {MessageType::Open, &writeRecord<OpenMessage>(queue_, kPid, MessageType::Open)->header, 815, 0},
      {MessageType::Close, &writeRecord<CloseMessage>(queue_, kPid, MessageType::Close)->header, 10, 0},
      {MessageType::Heartbeat, writeHeader(queue_, kPid, MessageType::Heartbeat), 6, 0},
      {MessageType::Send, &writeRecord<SendMessage>(queue_, kPid, MessageType::Send, text)->header, 14 + text.size(),
       10},
      {MessageType::Data, &writeRecord<DataMessage>(queue_, kPid, MessageType::Data, text)->header, 18 + text.size(),
       10},
      {MessageType::Error, &writeRecord<ErrorMessage>(queue_, kPid, MessageType::Error, text)->header, 14 + text.size(),
       10},
      {MessageType::Subscribe, &writeRecord<SubscribeMessage>(queue_, kPid, MessageType::Subscribe, text)->header,
       272 + text.size(), 266},
  };
  for (const Case& c : cases) {
    const Read record = next();
    // Equal addresses show that the writer hands back the record inside the ring and that the
    // header sits at its very start.
    ASSERT_EQ(record.bytes, reinterpret_cast<const unsigned char*>(c.written)) << int(c.type);
    ASSERT_EQ(record.count, c.length) << int(c.type);
    std::uint32_t pid;
    std::memcpy(&pid, record.bytes, 4);
    EXPECT_EQ(pid, kPid);
    EXPECT_EQ(record.bytes[4], static_cast<unsigned char>(c.type));
    EXPECT_EQ(record.bytes[5], 0) << "status stays Pending";
    if (c.lenAt == 0) {
      EXPECT_TRUE(allZero(record.bytes, 6, c.length)) << int(c.type);
      continue;
    }
    // Everything between header and tail except the four bytes of `len` must be zero. For Data
    // that is 6 to 10 and 14 to 18, for Subscribe 6 to 266 and 270 to 272.
    const std::size_t tailAt = c.length - text.size();
    EXPECT_TRUE(allZero(record.bytes, 6, c.lenAt)) << int(c.type);
    EXPECT_TRUE(allZero(record.bytes, c.lenAt + 4, tailAt)) << int(c.type);
    std::uint32_t len;
    std::memcpy(&len, record.bytes + c.lenAt, 4);
    EXPECT_EQ(len, text.size()) << int(c.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.bytes) + tailAt, text.size()), text);
  }
  EXPECT_EQ(next().bytes, nullptr);
}

// The callback's values must already be in the record when it can be read; the field the callback
// leaves alone must still be zero.
TEST_F(ProxyRecordWriterTest, fieldsAreFilledBeforeThePublication) {
  writeRecord<OpenMessage>(queue_, kPid, MessageType::Open, [](OpenMessage& open) {
    copyText(open.url, "wss://stream.example/v2/iex");
    open.ws_id = 12340001;
    open.initiator = 77;
    open.is_new = 1;
  });
  const Read record = next();
  ASSERT_EQ(record.count, sizeof(OpenMessage));
  const auto* open = reinterpret_cast<const OpenMessage*>(record.bytes);
  EXPECT_STREQ(open->url, "wss://stream.example/v2/iex");
  // The braces copy the value first, because EXPECT_EQ takes references and these fields may lie
  // at unaligned addresses.
  EXPECT_EQ(std::uint32_t{open->ws_id}, 12340001u);
  EXPECT_EQ(std::uint32_t{open->initiator}, 77u);
  EXPECT_EQ(open->is_new, 1);
  EXPECT_EQ(open->error_text[0], '\0');
}

// A Send record has 14 fixed bytes, so a text of the maximum minus 14 fills a record exactly and
// one byte more must be refused.
TEST_F(ProxyRecordWriterTest, recordLongerThanAQueueRecordIsRefusedWithNothingReserved) {
  EXPECT_NE(
      writeRecord<SendMessage>(queue_, kPid, MessageType::Send, std::string(ByteQueue::max_record_elements - 14, 'x')),
      nullptr);
  const std::uint64_t reserved = queue_.initial_reading_index();
  EXPECT_EQ(
      writeRecord<SendMessage>(queue_, kPid, MessageType::Send, std::string(ByteQueue::max_record_elements - 13, 'x')),
      nullptr);
  // 272 fixed bytes plus 754 make 1026, one more than the longest record the last test reserves.
  EXPECT_EQ(writeRecord<SubscribeMessage>(queue_, kPid, MessageType::Subscribe, std::string(754, 'x')), nullptr);
  // An unchanged index shows that both refusals came before any space was taken.
  EXPECT_EQ(queue_.initial_reading_index(), reserved);
}

TEST_F(ProxyRecordWriterTest, longErrorTextIsCutToFitOneRecord) {
  const std::string text(3000, 'e');
  const ErrorMessage* error = writeError(queue_, kPid, 5, text);
  ASSERT_NE(error, nullptr);
  // Unlike an oversized Send, a long error is still delivered, shortened until fixed part and text
  // fill one record exactly.
  EXPECT_EQ(std::uint32_t{error->len}, kMaxErrorText);
  EXPECT_EQ(next().count, ByteQueue::max_record_elements);
}

TEST_F(ProxyRecordWriterTest, copyTextKeepsTheTerminatorAndTellsWhenItCut) {
  RegisterMessage record{};
  EXPECT_TRUE(copyText(record.name, "Kavory"));
  EXPECT_STREQ(record.name, "Kavory");
  // Clears the first name, so that the length measured below comes from the second copy alone.
  std::memset(&record, 0, sizeof record);
  EXPECT_FALSE(copyText(record.name, std::string(40, 'n')));
  EXPECT_EQ(std::strlen(record.name), kMaxClientNameLength);
}

// The frame part is split into records whose `remaining` counts add up; a reader that
// joins parts until `remaining` is 0 gets the bytes back.
TEST_F(ProxyRecordWriterTest, dataOfAnyLengthArrivesAsPartsThatRebuildTheFrame) {
  struct Case {
    std::size_t length;
    std::uint32_t frameRemaining;
    std::size_t records;
  };
  // The lengths sit on both sides of a full record. Empty data still takes one record, so the
  // reader learns of the empty frame.
  const Case cases[] = {
      {0, 0, 1},    {1, 0, 1},       {kMaxDataPerRecord, 0, 1}, {kMaxDataPerRecord + 1, 0, 2},
      {4096, 0, 5}, {4096, 1000, 5},  // itself a part of a longer frame
  };
  for (const Case& c : cases) {
    std::string data(c.length, '\0');
    for (std::size_t i = 0; i < c.length; ++i) data[i] = static_cast<char>('a' + i % 26);
    writeData(queue_, kPid, 9, data, c.frameRemaining);

    std::string joined;
    std::size_t records = 0;
    std::uint32_t remaining = 0;
    // The body runs before the test because even empty data has a record to read.
    do {
      const Read record = next();
      ASSERT_NE(record.bytes, nullptr) << c.length;
      const auto* part = reinterpret_cast<const DataMessage*>(record.bytes);
      ASSERT_EQ(record.count, sizeof(DataMessage) + part->len);
      ASSERT_LE(record.count, ByteQueue::max_record_elements);
      EXPECT_EQ(std::uint32_t{part->ws_id}, 9u);
      EXPECT_EQ(part->header.type, MessageType::Data);
      joined.append(reinterpret_cast<const char*>(tailOf(*part)), part->len);
      remaining = part->remaining;
      ++records;
      // Each part counts what is still to come after it, including the bytes the caller announced.
      // With 4096 and 1000, a first part of n bytes carries 5096 - n and the last part carries
      // 1000, which ends the loop.
      EXPECT_EQ(remaining, c.length - joined.size() + c.frameRemaining) << c.length;
    } while (remaining > c.frameRemaining);
    EXPECT_EQ(joined, data) << c.length;
    EXPECT_EQ(records, c.records) << c.length;
  }
  EXPECT_EQ(next().bytes, nullptr);
}

// A request stays its own until writers have reserved a whole ring beyond its start: not one
// byte more, whatever lengths the later records have and wherever they wrap.
TEST_F(ProxyRecordWriterTest, aRequestIsInPlaceUntilLaterRecordsReachItsBytes) {
  for (const std::size_t later : {std::size_t{1}, std::size_t{271}, std::size_t{783}, std::size_t{1025}}) {
    // The queue carries over between passes, so each request starts at a different place in the
    // ring.
    const std::uint64_t start = queue_.initial_reading_index();
    const PlacedRequest<OpenMessage> placed = writeRequest<OpenMessage>(queue_, kPid, MessageType::Open);
    ASSERT_NE(placed.record, nullptr);
    EXPECT_EQ(placed.index, start);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(placed.record), &queue_[start]);
    // Fill up to exactly one ring beyond the request's start with records of `later` bytes.
    const std::uint64_t ringEnd = placed.index + queue_.size();
    // For 271: the request takes 815 of 65536 bytes, 238 records bring that to 65313, and another
    // would pass the end.
    while (queue_.initial_reading_index() + later <= ringEnd) {
      queue_.publish(queue_.reserve(later), later);
      ASSERT_TRUE(requestStillInPlace(queue_, placed.index)) << later;
    }
    // The rest is shorter than `later`, 223 bytes in that example, and one record fills it. With
    // one-byte records nothing is left.
    const std::size_t gap = ringEnd - queue_.initial_reading_index();
    if (gap != 0) queue_.publish(queue_.reserve(gap), gap);
    EXPECT_TRUE(requestStillInPlace(queue_, placed.index)) << later;
    // This byte lands on the request's first byte, so the answer must flip here and no earlier.
    queue_.publish(queue_.reserve(1), 1);
    EXPECT_FALSE(requestStillInPlace(queue_, placed.index)) << later;
  }
}

}  // namespace
}  // namespace velto::websocket
