// Conversions between the brokerage's RFC 3339 times and seconds since 1970-01-01 UTC.
// Pure functions of their inputs; 0 (the epoch) stands for a text that could not be read.
//
// Accepted: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (cut off, not rounded),
// then "Z" or a numeric offset "+HH:MM" / "-HH:MM", which is applied. Fields out of range
// (month, day of that month, hour, minute, second) and anything left over refuse the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavory {

// A wall time to the second, 64 bits wide.
using WallSeconds = std::chrono::sys_seconds;

// Times of quotes, trades and bars. A text without zone is taken as UTC. Their records hold
// 32-bit seconds: a time outside that range is refused.
std::int32_t parseTime(std::string_view text);

// Times of the market clock, which always carry their zone: a text without one is refused.
WallSeconds parseClockTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (negative seconds are before 1970).
std::string formatTime(std::int32_t seconds);

}  // namespace kavory
