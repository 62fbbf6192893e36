// The host's date: days since 1899-12-30 00:00 UTC as a 64-bit float, the fraction being the
// time of day.
#pragma once

#include <cstdint>

namespace kavory {

inline constexpr double kHostDateOfUnixEpoch = 25569.0;  // 1970-01-01 in host days

inline double hostDateOf(std::int64_t unixSeconds) { return unixSeconds / 86400.0 + kHostDateOfUnixEpoch; }

}  // namespace kavory
