// The quote-sized message the proxy benchmark streams, stamped with its sequence number and
// the wall-clock microsecond at which the server sent it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace velto::bench {

inline std::string quoteMessage(std::int64_t sequence, std::int64_t sent_us) {
  char text[160];
  const int length = std::snprintf(text, sizeof text,
                                   R"({"T":"q","S":"AAPL","bx":"V","bp":187.27,"bs":3,"ax":"V","ap":187.29,)"
                                   R"("as":2,"z":"C","n":%lld,"t":%lld})",
                                   static_cast<long long>(sequence), static_cast<long long>(sent_us));
  return std::string(text, static_cast<std::size_t>(length));
}

// The number after `"key":` in `text`, or -1.
inline std::int64_t numberAfter(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  return std::strtoll(text.data() + at + key.size(), nullptr, 10);
}

struct Stamp {
  std::int64_t sequence = -1;
  std::int64_t sent_us = -1;
};

inline Stamp stampOf(std::string_view text) { return {numberAfter(text, "\"n\":"), numberAfter(text, "\"t\":")}; }

// A frame of `count` quotes in one array, as the brokerage's stream batches them: sequence
// numbers `first` on, all stamped `sent_us`. One quote alone is sent bare, as before.
inline std::string quoteFrame(std::int64_t first, int count, std::int64_t sent_us) {
  if (count <= 1) return quoteMessage(first, sent_us);
  std::string frame = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) frame += ',';
    frame += quoteMessage(first + i, sent_us);
  }
  return frame + "]";
}

// Calls `each(stamp)` for every quote of a frame, in order.
template <class Each>
void forEachStamp(std::string_view text, Each&& each) {
  for (std::size_t at = text.find("\"n\":"); at != std::string_view::npos; at = text.find("\"n\":", at + 1))
    each(stampOf(text.substr(at)));
}

}  // namespace velto::bench
