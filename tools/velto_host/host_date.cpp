/*
 * Converts host dates to UTC text and back, with Unix seconds as the step between the two.
 * Formatting rounds to whole seconds and then splits them into calendar fields. Parsing takes
 * either a plain number or a date of ten characters, whose optional time of day goes to
 * readTimeOfDay before the ranges are checked.
 */
#include "tools/velto_host/host_date.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velto::host {

namespace {

// "T17:27:38" or "T17:27".
bool readTimeOfDay(const std::string& text, int& hours, int& minutes, int& seconds) {
  int used = 0;
  // %n stores how many characters were read, so "T17:27:3x" stops at 8 and is refused.
  if (text.size() == 9 && std::sscanf(text.c_str(), "T%2d:%2d:%2d%n", &hours, &minutes, &seconds, &used) == 3) {
    return used == 9;
  }
  seconds = 0;
  return text.size() == 6 && std::sscanf(text.c_str(), "T%2d:%2d%n", &hours, &minutes, &used) == 2 && used == 6;
}

}  // namespace

std::string formatUtc(double hostDate) {
  if (!std::isfinite(hostDate)) return "-";
  using namespace std::chrono;
  const auto seconds = static_cast<long long>(std::llround(kavory::unixSecondsOf(hostDate)));
  const sys_seconds instant{std::chrono::seconds(seconds)};
  // floor rounds down before 1970 too: second -1 falls on the previous day at 23:59:59, never at a
  // negative time.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{instant - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<double> parseHostDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The search starts at 1 so that the sign of "-3.5" does not make it a date.
  if (text.find('-', 1) == std::string::npos) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
    return number;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  const char* at = text.c_str();
  if (std::sscanf(at, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  std::string rest = text.substr(10);
  if (!rest.empty() && rest.back() == 'Z') rest.pop_back();
  if (!rest.empty() && !readTimeOfDay(rest, h, mi, s)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // %2d accepts a sign, hence the tests below zero. Second 60 passes as a leap second and counts
  // as the next minute's start.
  if (!date.ok() || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  const double seconds =
      static_cast<double>(sys_days{date}.time_since_epoch().count()) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
  return kavory::hostDateOf(seconds);
}

}  // namespace velto::host
