// The host's date: days since 1899-12-30 00:00 UTC as a 64-bit float, the fraction being the
// time of day. The plugin and velto_host convert with these, at the host interface only.
#pragma once

#include <chrono>

namespace kavory {

inline constexpr double kHostDateOfUnixEpoch = 25569.0;  // 1970-01-01 in host days
inline constexpr double kSecondsPerHostDay = 86400.0;

inline constexpr double hostDateOf(double unixSeconds) {
  return unixSeconds / kSecondsPerHostDay + kHostDateOfUnixEpoch;
}
inline constexpr double hostDateOf(std::chrono::sys_seconds time) {
  return hostDateOf(static_cast<double>(time.time_since_epoch().count()));
}
inline constexpr double unixSecondsOf(double hostDate) {
  return (hostDate - kHostDateOfUnixEpoch) * kSecondsPerHostDay;
}

}  // namespace kavory
