/*
 * Converts between RFC 3339 text and epoch seconds. Both parsers share parseRfc3339(), a strict
 * left-to-right scan in which digits() and literal() advance the position only on a match, and the
 * first mismatch gives 0. They differ in whether a zone is required and whether the result is
 * checked against the range. formatTime() goes the other way and clamps where parseTime() refuses.
 */
#include "plugin/rest/timestamps.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <date/date.h>

namespace kavory {
namespace {

enum class Zone { Optional, Required };

// Reads `count` digits at `pos`, advancing it; nothing when one of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// A hand-written scan rather than a stream parse: every quote, trade and bar of a reply carries
// a time, and the stream machinery would cost more than the JSON parse of the whole reply.
std::int64_t parseRfc3339(std::string_view text, Zone zone) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !literal(text, pos, '-')) return 0;
  const auto month = digits(text, pos, 2);
  if (!month || !literal(text, pos, '-')) return 0;
  const auto day = digits(text, pos, 2);
  if (!day || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return 0;
  ++pos;
  const auto hours = digits(text, pos, 2);
  if (!hours || !literal(text, pos, ':')) return 0;
  const auto minutes = digits(text, pos, 2);
  if (!minutes || !literal(text, pos, ':')) return 0;
  const auto seconds = digits(text, pos, 2);
  if (!seconds) return 0;

  if (pos < text.size() && text[pos] == '.') {
    // The fraction is only skipped, so 59.999 stays 59 and cannot carry into the next minute.
    const std::size_t first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == first) return 0;  // a point without digits
  }

  std::int64_t offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offsetHours = digits(text, pos, 2);
    if (!offsetHours || !literal(text, pos, ':')) return 0;
    const auto offsetMinutes = digits(text, pos, 2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return 0;
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
    offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
  } else if (zone == Zone::Required) {
    return 0;
  }
  if (pos != text.size()) return 0;

  const date::year_month_day date{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                  date::day{static_cast<unsigned>(*day)}};
  // Checked before the day count, which needs a real date: 2023-02-29 is refused here, and so is a
  // leap second written as 60.
  if (!date.ok() || *hours > 23 || *minutes > 59 || *seconds > 59) return 0;

  const std::int64_t days = date::sys_days{date}.time_since_epoch().count();
  // Local time less its offset is UTC: 2024-01-01T00:30:00+01:00 gives 19723 * 86400 + 1800 - 3600
  // = 1704065400, which is 23:30 the day before.
  return days * 86400 + *hours * 3600 + *minutes * 60 + *seconds - offsetSeconds;
}

}  // namespace

std::int64_t parseTime(std::string_view text) {
  const std::int64_t seconds = parseRfc3339(text, Zone::Optional);
  // Only an offset can lead outside the range, as in 0000-01-01T00:00:00+01:00, which lies 3600
  // seconds before kEarliestTime.
  return seconds < kEarliestTime || seconds > kLatestTime ? 0 : seconds;
}

WallSeconds parseClockTime(std::string_view text) {
  return WallSeconds(std::chrono::seconds(parseRfc3339(text, Zone::Required)));
}

std::string formatTime(std::int64_t seconds) {
  const date::sys_seconds time{std::chrono::seconds{std::clamp(seconds, kEarliestTime, kLatestTime)}};
  return date::format("%FT%TZ", time);
}

}  // namespace kavory
