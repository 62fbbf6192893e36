// Records that tell a reader whether they are whole: a sequence number, their own length, and
// bytes that follow from both. A record that another lap's bytes cut into, or that starts where
// no record started, shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace tessel::testing {

inline unsigned char selfDescribingByte(std::uint32_t sequence, std::uint32_t length, std::uint32_t offset) {
  return static_cast<unsigned char>(sequence * 31u + length * 5u + offset * 7u);
}

// Writes one record of `length` (at least 8) bytes; false when the queue's reader left no room
// within `limit`.
template <class Queue>
bool writeSelfDescribing(Queue& queue, std::uint32_t sequence, std::uint32_t length,
                         std::chrono::milliseconds limit = std::chrono::hours(1)) {
  const auto index = queue.reserve_within(length, limit);
  if (!index) return false;
  unsigned char* bytes = &queue[*index];
  std::memcpy(bytes, &sequence, sizeof sequence);
  std::memcpy(bytes + 4, &length, sizeof length);
  for (std::uint32_t offset = 8; offset < length; ++offset)
    bytes[offset] = selfDescribingByte(sequence, length, offset);
  queue.publish(*index, length);
  return true;
}

// What is wrong with the record of `count` bytes, or "" when it is whole.
inline std::string recordProblem(const unsigned char* bytes, std::uint32_t count) {
  if (count < 8) return "a record of " + std::to_string(count) + " bytes";
  std::uint32_t sequence, length;
  std::memcpy(&sequence, bytes, sizeof sequence);
  std::memcpy(&length, bytes + 4, sizeof length);
  if (length != count)
    return "record " + std::to_string(sequence) + " says " + std::to_string(length) + " bytes, has " +
           std::to_string(count);
  for (std::uint32_t offset = 8; offset < length; ++offset) {
    if (bytes[offset] != selfDescribingByte(sequence, length, offset))
      return "record " + std::to_string(sequence) + " cut at byte " + std::to_string(offset);
  }
  return "";
}

}  // namespace tessel::testing
