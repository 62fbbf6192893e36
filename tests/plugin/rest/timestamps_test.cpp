/*
 * Checks the conversions between RFC 3339 texts and seconds since 1970 UTC, in both directions.
 * Tables of text and seconds drive most tests: the parsing tests read the text and compare the
 * seconds, and the formatting test goes from seconds to text and back again. parseTime and
 * parseClockTime differ on a text without a zone, which the first takes as UTC and the second
 * refuses. The tests share only constants, so they can run in any order.
 */
#include "plugin/rest/timestamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kavory {
namespace {

constexpr std::int64_t k20210208_145949 = 1612796389;
// 10:00 at -05:00 is 15:00 UTC, so the texts with either zone must give this one value.
constexpr std::int64_t k20240102_150000 = 1704207600;

// For parsing, text is the input and expected the result; the formatting test uses the pair the
// other way round.
struct TimeCase {
  const char* text;
  std::int64_t expected;
};

// Fractions are cut off, not rounded: 49.999999 still gives second 49. The offset is subtracted to
// reach UTC, so 20:29:49+05:30 becomes 14:59:49.
TEST(ParseTime, ReadsRfc3339WithAnyFractionAndZone) {
  const TimeCase cases[] = {
      {"2021-02-08T14:59:49Z", k20210208_145949},
      {"2021-02-08T14:59:49.588Z", k20210208_145949},
      {"2021-02-08T14:59:49.5Z", k20210208_145949},
      {"2021-02-08T14:59:49.123456789Z", k20210208_145949},
      {"2021-02-08T14:59:49.123456789012Z", k20210208_145949},
      {"2021-02-08t14:59:49z", k20210208_145949},
      {"2021-02-08T14:59:49", k20210208_145949},  // no zone: UTC
      {"2021-02-08T09:59:49-05:00", k20210208_145949},
      {"2021-02-08T09:59:49.999999-05:00", k20210208_145949},
      {"2021-02-08T20:29:49+05:30", k20210208_145949},
      {"2021-02-08T14:59:49+00:00", k20210208_145949},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},  // leap day
      {"2038-01-19T03:14:08Z", 2147483648},  // past 32-bit seconds
      {"2040-01-01T00:00:00Z", 2208988800},
      {"2106-02-07T06:28:16Z", 4294967296},  // past unsigned 32-bit seconds
      {"0000-01-01T00:00:00Z", kEarliestTime},
      {"9999-12-31T23:59:59Z", kLatestTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTime(c.text), c.expected);
  }
}

// The range is checked after the zone is applied: 9999-12-31T23:59:59-00:01 is a minute later in
// UTC, which falls in year 10000.
TEST(ParseTime, RefusesTextsThatAreNotValidTimes) {
  const char* const refused[] = {
      "",
      "2021-02-30T00:00:00Z",  // no such day
      "2023-02-29T00:00:00Z",  // not a leap year
      "2021-13-01T00:00:00Z",
      "2021-00-01T00:00:00Z",
      "2021-02-08T24:00:00Z",
      "2021-02-08T14:60:00Z",
      "2021-02-08T14:59:60Z",
      "2021-02-08 14:59:49Z",
      "2021-02-08T14:59Z",
      "2021-2-08T14:59:49Z",
      "2021-02-08T14:59:49.Z",  // a point without digits
      "2021-02-08T14:59:49+05",
      "2021-02-08T14:59:49+0500",
      "2021-02-08T14:59:49+24:00",
      "2021-02-08T14:59:49ZZ",
      "2021-02-08T14:59:49Z trailing",
      "9999-12-31T23:59:59-00:01",  // after the last time a text can hold
      "0000-01-01T00:00:00+00:01",  // before the first
      "garbage",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Refusal gives 0, the same value as 1970-01-01T00:00:00Z, so the result alone does not tell
    // the two apart.
    EXPECT_EQ(parseTime(text), 0);
  }
}

TEST(ParseClockTime, ReadsEveryFractionLengthAndZone) {
  const TimeCase cases[] = {
      {"2024-01-02T10:00:00.000000000-05:00", k20240102_150000},
      {"2024-01-02T10:00:00-05:00", k20240102_150000},
      {"2024-01-02T15:00:00Z", k20240102_150000},         // read, not 0
      {"2024-01-02T10:00:00.5-05:00", k20240102_150000},  // 27 characters: no failure
      {"2024-01-02T10:00:00.123456-05:00", k20240102_150000},
      {"2024-01-02T15:00:00.123456789012Z", k20240102_150000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseClockTime(c.text), WallSeconds(std::chrono::seconds(c.expected)));
  }
}

TEST(ParseClockTime, ReadsTimesPast2038) {
  const TimeCase cases[] = {
      {"2038-01-19T03:14:08Z", 2147483648},
      {"2040-01-01T00:00:00Z", 2208988800},
      {"2106-02-07T06:28:16Z", 4294967296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseClockTime(c.text), WallSeconds(std::chrono::seconds(c.expected)));
  }
}

// Even a complete date and time is refused here when no zone follows; the result is then a
// value-initialised WallSeconds.
TEST(ParseClockTime, RefusesTextsWithoutZone) {
  for (const char* text : {"2024-01-02T10:00:00", "2024-01-02T10:00:00.000000000", "", "2024-01-02"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseClockTime(text), WallSeconds{});
  }
}

TEST(FormatTime, WritesUtcWithoutFraction) {
  const TimeCase cases[] = {
      {"2024-01-02T15:00:00Z", k20240102_150000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2038-01-19T03:14:07Z", 2147483647},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"2040-01-01T00:10:00Z", 2208989400},
      {"0000-01-01T00:00:00Z", kEarliestTime},
      {"9999-12-31T23:59:59Z", kLatestTime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(c.expected), c.text);
    // Reading the written text back must give the same second, including for negative values and
    // at both ends of the range.
    EXPECT_EQ(parseTime(formatTime(c.expected)), c.expected);
  }
}

// One second past kLatestTime would need a five-digit year, so the end itself is written. Such
// texts no longer read back as the seconds given.
TEST(FormatTime, WritesSecondsBeyondFourDigitYearsAsTheNearerEnd) {
  EXPECT_EQ(formatTime(kLatestTime + 1), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatTime(std::numeric_limits<std::int64_t>::max()), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatTime(kEarliestTime - 1), "0000-01-01T00:00:00Z");
  EXPECT_EQ(formatTime(std::numeric_limits<std::int64_t>::min()), "0000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kavory
