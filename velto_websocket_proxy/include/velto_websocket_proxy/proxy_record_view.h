// Reading a protocol record that another process wrote. Its bytes are outside input: a
// record is only looked at as a Record when it is long enough for it, and, for records
// with a byte tail, for the `len` bytes it announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"  // TailedRecord, tailOf

namespace velto::websocket {

// The queue record of `count` bytes at `bytes` as a Record, or nullptr when it is too short.
template <class Record>
Record* viewRecord(unsigned char* bytes, std::uint32_t count) {
  if (bytes == nullptr || count < sizeof(Record)) return nullptr;
  auto* record = reinterpret_cast<Record*>(bytes);
  if constexpr (TailedRecord<Record>) {
    if (record->len > count - sizeof(Record)) return nullptr;
  }
  return record;
}

template <class Record>
const Record* viewRecord(const unsigned char* bytes, std::uint32_t count) {
  return viewRecord<Record>(const_cast<unsigned char*>(bytes), count);
}

// The text of a record's fixed-size text field: a field without its terminator ends at the
// field's end instead of running into what follows.
template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

}  // namespace velto::websocket
