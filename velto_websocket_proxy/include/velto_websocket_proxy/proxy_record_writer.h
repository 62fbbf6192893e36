// The one way either side puts a protocol record on a queue: reserve its length, zero all
// of its bytes, write the header and fields, publish. The record stays where it was
// written, so a client can poll the `status` of its own request through the pointer it
// gets back.
//
// Producer side of the queue: any thread of any process may write at the same time.
#pragma once

#include <algorithm>  // std::min
#include <atomic>     // std::atomic_thread_fence
#include <chrono>     // kRoomWait
#include <concepts>   // std::invocable
#include <cstdint>
#include <cstring>  // std::memset, std::memcpy
#include <optional>
#include <string_view>

#include "tessel_queue"
#include "velto_websocket_proxy/proxy_protocol.h"

namespace velto::websocket {

using ByteQueue = tessel::TesselQueue<unsigned char>;

// How long a writer waits for the proxy to read a whole ring's worth of requests before the
// record fails. The broadcast queue publishes no reader's position: its writers never wait.
inline constexpr std::chrono::milliseconds kRoomWait{1000};

// The records whose fixed part is followed by `len` bytes.
template <class Record>
concept TailedRecord = requires(Record record) {
  record.len;
};

// Where a tailed record's bytes start.
template <TailedRecord Record>
unsigned char* tailOf(Record& record) {
  return reinterpret_cast<unsigned char*>(&record) + sizeof(Record);
}
template <TailedRecord Record>
const unsigned char* tailOf(const Record& record) {
  return reinterpret_cast<const unsigned char*>(&record) + sizeof(Record);
}

// Copies at most N - 1 characters into a zeroed field, which keeps its terminator; false
// when `text` had to be cut.
template <std::size_t N>
bool copyText(char (&field)[N], std::string_view text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  return length == text.size();
}

struct NoFields {
  template <class Record>
  void operator()(Record&) const {}
};

namespace detail {

inline Message& headerOf(Message& record) { return record; }
template <class Record>
Message& headerOf(Record& record) {
  return record.header;
}

template <class Record, class Fill>
Record* writeRecord(ByteQueue& queue, std::uint32_t pid, MessageType type, std::string_view tail, Fill& fill,
                    std::uint64_t& index) {
  const std::size_t length = sizeof(Record) + tail.size();
  if (!ByteQueue::fits(length)) return nullptr;
  const std::optional<std::uint64_t> reserved = queue.reserve_within(length, kRoomWait);
  if (!reserved) return nullptr;
  index = *reserved;
  unsigned char* bytes = &queue[index];
  std::memset(bytes, 0, length);
  auto* record = reinterpret_cast<Record*>(bytes);
  headerOf(*record).pid = pid;
  headerOf(*record).type = type;
  if constexpr (TailedRecord<Record>) {
    record->len = static_cast<std::uint32_t>(tail.size());
    if (!tail.empty()) std::memcpy(tailOf(*record), tail.data(), tail.size());
  }
  fill(*record);
  queue.publish(index, length);
  return record;
}

}  // namespace detail

// Writes a fixed-length record; `fill` sets the fields beyond the header. nullptr when the
// queue's reader left no room for it within kRoomWait.
template <class Record, class Fill = NoFields>
requires std::invocable<Fill&, Record&> Record* writeRecord(ByteQueue& queue, std::uint32_t pid, MessageType type,
                                                            Fill&& fill = {}) {
  std::uint64_t index = 0;
  return detail::writeRecord<Record>(queue, pid, type, std::string_view{}, fill, index);
}

// Writes a record followed by `tail` and sets its `len`. nullptr, with nothing reserved,
// when the record would be longer than a queue record can be, or when the queue's reader left
// no room for it within kRoomWait (fixed-length records too).
template <TailedRecord Record, class Fill = NoFields>
requires std::invocable<Fill&, Record&> Record* writeRecord(ByteQueue& queue, std::uint32_t pid, MessageType type,
                                                            std::string_view tail, Fill&& fill = {}) {
  std::uint64_t index = 0;
  return detail::writeRecord<Record>(queue, pid, type, tail, fill, index);
}

// A request that the proxy answers in place, and the queue index it was written at.
template <class Record>
struct PlacedRequest {
  Record* record = nullptr;
  std::uint64_t index = 0;
};

// Writes a request as writeRecord does and tells where it lies, for requestStillInPlace.
template <class Record, class Fill = NoFields>
requires std::invocable<Fill&, Record&> PlacedRequest<Record> writeRequest(ByteQueue& queue, std::uint32_t pid,
                                                                           MessageType type, Fill&& fill = {}) {
  PlacedRequest<Record> placed;
  placed.record = detail::writeRecord<Record>(queue, pid, type, std::string_view{}, fill, placed.index);
  return placed;
}
template <TailedRecord Record, class Fill = NoFields>
requires std::invocable<Fill&, Record&> PlacedRequest<Record> writeRequest(ByteQueue& queue, std::uint32_t pid,
                                                                           MessageType type, std::string_view tail,
                                                                           Fill&& fill = {}) {
  PlacedRequest<Record> placed;
  placed.record = detail::writeRecord<Record>(queue, pid, type, tail, fill, placed.index);
  return placed;
}

// Whether the record written at `index` still holds its own bytes. Records are never freed:
// once writers have reserved a whole ring beyond it, a later record covers its bytes, and a
// client still waiting there would take that record's fields for its answer. Called after
// the answer's fields were read, so that a lap that began while they were read counts too.
inline bool requestStillInPlace(const ByteQueue& queue, std::uint64_t index) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return queue.initial_reading_index() <= index + queue.size();
}

// The header-only records, `Unregister` and `Heartbeat`.
inline Message* writeHeader(ByteQueue& queue, std::uint32_t pid, MessageType type) {
  return writeRecord<Message>(queue, pid, type);
}

// Data bytes a single `Data` record can carry.
inline constexpr std::size_t kMaxDataPerRecord = ByteQueue::max_record_elements - sizeof(DataMessage);

// Writes one part of a websocket frame, however long, as consecutive `Data` records of at
// most kMaxDataPerRecord bytes. Each record's `remaining` adds the bytes of this part that
// the following records carry to the frame's own `remaining`, so a reader that joins parts
// until `remaining` is 0 rebuilds the frame. An empty part is still one record.
inline void writeData(ByteQueue& queue, std::uint32_t pid, std::uint32_t ws_id, std::string_view data,
                      std::uint32_t remaining) {
  std::size_t offset = 0;
  do {
    const std::string_view piece = data.substr(offset, kMaxDataPerRecord);
    offset += piece.size();
    const auto still_to_come = static_cast<std::uint32_t>(data.size() - offset) + remaining;
    writeRecord<DataMessage>(queue, pid, MessageType::Data, piece, [&](DataMessage& record) {
      record.ws_id = ws_id;
      record.remaining = still_to_come;
    });
  } while (offset < data.size());
}

// Error text bytes a single `Error` record can carry.
inline constexpr std::size_t kMaxErrorText = ByteQueue::max_record_elements - sizeof(ErrorMessage);

// Writes an `Error` record; a text too long for one record is cut, so the error still
// reaches the clients.
inline ErrorMessage* writeError(ByteQueue& queue, std::uint32_t pid, std::uint32_t ws_id, std::string_view text) {
  return writeRecord<ErrorMessage>(queue, pid, MessageType::Error, text.substr(0, kMaxErrorText),
                                   [&](ErrorMessage& record) { record.ws_id = ws_id; });
}

}  // namespace velto::websocket
