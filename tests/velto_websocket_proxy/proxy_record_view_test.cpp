// Records that another process wrote are outside input: a view must refuse any record too
// short for its fixed part or for the tail its `len` announces. Run under AddressSanitizer,
// the tail of every accepted record is read from a buffer exactly as long as the record.
#include "velto_websocket_proxy/proxy_record_view.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

namespace velto::websocket {
namespace {

// A record of `count` bytes alone on the heap, with `len` at `lenOffset` set to `len`.
std::unique_ptr<unsigned char[]> recordOf(std::uint32_t count, std::size_t lenOffset, std::uint32_t len) {
  auto bytes = std::make_unique<unsigned char[]>(count);
  if (lenOffset + 4 <= count) std::memcpy(bytes.get() + lenOffset, &len, 4);
  return bytes;
}

template <class Record>
bool accepted(std::uint32_t count, std::uint32_t len) {
  auto bytes = recordOf(count, offsetof(Record, len), len);
  const Record* record = viewRecord<Record>(bytes.get(), count);
  if (record == nullptr) return false;
  const unsigned char* tail = tailOf(*record);
  return std::accumulate(tail, tail + record->len, 0) >= 0;  // touches every tail byte
}

TEST(ProxyRecordViewTest, tailedRecordsNeedTheBytesTheirLenAnnounces) {
  struct Case {
    const char* what;
    std::uint32_t extra;  // bytes after the fixed part
    std::uint32_t len;
    bool accepted;
  };
  const Case cases[] = {
      {"empty tail", 0, 0, true},
      {"tail as long as announced", 20, 20, true},
      {"longer record than announced", 30, 20, true},
      {"tail one byte short", 19, 20, false},
      {"len far beyond the record", 0, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepted<SendMessage>(sizeof(SendMessage) + c.extra, c.len), c.accepted) << "Send: " << c.what;
    EXPECT_EQ(accepted<DataMessage>(sizeof(DataMessage) + c.extra, c.len), c.accepted) << "Data: " << c.what;
    EXPECT_EQ(accepted<ErrorMessage>(sizeof(ErrorMessage) + c.extra, c.len), c.accepted) << "Error: " << c.what;
    EXPECT_EQ(accepted<SubscribeMessage>(sizeof(SubscribeMessage) + c.extra, c.len), c.accepted)
        << "Subscribe: " << c.what;
  }
}

TEST(ProxyRecordViewTest, recordsShorterThanTheirFixedPartAreRefused) {
  for (std::uint32_t count : {0u, 5u}) EXPECT_EQ(viewRecord<Message>(recordOf(6, 0, 0).get(), count), nullptr);
  EXPECT_NE(viewRecord<Message>(recordOf(6, 0, 0).get(), 6), nullptr);
  EXPECT_EQ(viewRecord<RegisterMessage>(recordOf(297, 0, 0).get(), 297), nullptr);
  EXPECT_EQ(viewRecord<OpenMessage>(recordOf(814, 0, 0).get(), 814), nullptr);
  EXPECT_EQ(viewRecord<CloseMessage>(recordOf(9, 0, 0).get(), 9), nullptr);
  EXPECT_EQ(viewRecord<SendMessage>(recordOf(13, 0, 0).get(), 13), nullptr);
  EXPECT_EQ(viewRecord<SubscribeMessage>(recordOf(271, 0, 0).get(), 271), nullptr);
  EXPECT_EQ(viewRecord<Message>(static_cast<unsigned char*>(nullptr), 6), nullptr);
}

// A text field ends at its terminator, or at the field's end when the writer filled it: the read
// never runs into the bytes after it.
TEST(ProxyRecordViewTest, aTextFieldEndsAtItsTerminatorOrItsEnd) {
  struct Case {
    const char* what;
    std::string bytes;  // the field's first bytes; the rest is filled with 'x'
    std::string text;
  };
  const Case cases[] = {
      {"empty", std::string(1, '\0'), ""},
      {"terminated inside", std::string("AAPL\0", 5), "AAPL"},
      {"filled to its end", std::string(8, 'x'), "xxxxxxxx"},
  };
  for (const Case& c : cases) {
    // An 8-byte field followed by bytes that must not be read as part of it.
    struct {
      char field[8];
      char after[4];
    } record;
    std::memset(&record, 'x', sizeof record);
    std::memcpy(record.after, "ZZZ", 4);
    std::memcpy(record.field, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(fieldText(record.field), c.text) << c.what;
  }
}

}  // namespace
}  // namespace velto::websocket
