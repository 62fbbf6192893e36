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

// The times a text of four-digit years can hold: 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kEarliestTime = -62167219200;
inline constexpr std::int64_t kLatestTime = 253402300799;

// Times of quotes, trades and bars. A text without zone is taken as UTC; one whose zone moves
// it outside kEarliestTime..kLatestTime is refused.
std::int64_t parseTime(std::string_view text);

// Times of the market clock, which always carry their zone: a text without one is refused.
WallSeconds parseClockTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (negative seconds are before 1970). Seconds
// outside kEarliestTime..kLatestTime are written as the nearer of the two.
std::string formatTime(std::int64_t seconds);

}  // namespace kavory
