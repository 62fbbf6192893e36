// The host's date: a 64-bit float of days since 1899-12-30 00:00 UTC, the fraction being the time
// of day. Conversions to Unix seconds and to and from UTC text for the commands' arguments and
// results.
#pragma once

#include <optional>
#include <string>

namespace velto::host {

constexpr double kHostDateOfUnixEpoch = 25569.0;

inline double hostDateFromUnix(double seconds) { return seconds / 86400.0 + kHostDateOfUnixEpoch; }
inline double unixFromHostDate(double date) { return (date - kHostDateOfUnixEpoch) * 86400.0; }

// "2024-06-20T17:27:38Z", rounded to the second.
std::string formatUtc(double hostDate);

// Reads "2024-06-20", "2024-06-20T17:27", "2024-06-20T17:27:38" (each optionally ending in "Z";
// always UTC) or a host date given as a number ("45463.5"). Nothing for any other text.
std::optional<double> parseHostDate(const std::string& text);

}  // namespace velto::host
