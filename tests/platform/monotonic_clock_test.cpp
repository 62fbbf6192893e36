// The monotonic clock, on every system: the Windows build runs these under Wine too.
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace platform {
namespace {

TEST(MonotonicClockTest, GoesForwardAtTheRateOfRealTime) {
  const MonotonicTime start = MonotonicClock::now();
  const std::int64_t wallStart = wallClockMillis();
  MonotonicTime previous = start;
  for (int i = 0; i < 100000; ++i) {
    const MonotonicTime now = MonotonicClock::now();
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - start);
  const std::int64_t wallElapsed = wallClockMillis() - wallStart;
  EXPECT_GE(elapsed.count(), 50);
  // Read apart by a few instructions, the two clocks measure the same interval; a wrong unit
  // would be off by a factor of a thousand. The margin is what a loaded machine adds between reads.
  EXPECT_LE(elapsed.count(), wallElapsed + 500);
}

}  // namespace
}  // namespace platform
