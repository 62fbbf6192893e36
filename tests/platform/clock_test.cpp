#include "platform/clock.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ClockTest, bothWallClockUnitsTellTheSameTime) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t millis = wallClockMillis();
  const std::int64_t hundredNanos = wallClock100ns();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(millis / 1000, before);
  EXPECT_LE(millis / 1000, after);
  EXPECT_GE(hundredNanos / 10000, millis);
  EXPECT_LE(hundredNanos / 10000 - millis, 1000) << "read in the same second";
}

// Sets TZ for one test and puts the previous one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(ClockTest, convertsToLocalTimeOfTheZone) {
  struct Case {
    const char* zone;  // POSIX zone rules, which need no zone database
    std::int64_t seconds;
    int year, yearDay, hour, minute;
  };
  const Case cases[] = {
      {"UTC0", 0, 1970, 0, 0, 0},
      {"UTC0", 1700000000, 2023, 317, 22, 13},
      {"EST5", 1700000000, 2023, 317, 17, 13},
      // Past midnight in a zone east of UTC: already the next day of the year.
      {"CET-1", 1703113200, 2023, 354, 0, 0},
      {"UTC0", 1735689599, 2024, 365, 23, 59},  // the last day of a leap year
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    TimeZone zone(c.zone);
    std::tm local{};
    ASSERT_TRUE(toLocalTime(c.seconds, local));
    EXPECT_EQ(local.tm_year + 1900, c.year);
    EXPECT_EQ(local.tm_yday, c.yearDay);
    EXPECT_EQ(local.tm_hour, c.hour);
    EXPECT_EQ(local.tm_min, c.minute);
  }
}

}  // namespace
}  // namespace platform
