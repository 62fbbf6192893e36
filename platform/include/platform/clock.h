// The clocks, read in one place: the wall clock for what a time is, the monotonic clock for how
// long something took. Every timeout, pause and heartbeat measures with `MonotonicClock`, which a
// step of the wall clock (a time sync, a user changing the date) never moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

// A clock that only goes forward, at the rate of real time, from an unspecified start (the
// machine's boot on most systems). Every process of one machine reads the same time points
// (CLOCK_MONOTONIC, the performance counter), so they may be shared there; they mean nothing
// across machines or boots.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using MonotonicTime = MonotonicClock::time_point;

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t wallClockMillis();

// 100-nanosecond units since 1970-01-01 00:00:00 UTC.
std::int64_t wallClock100ns();

// Converts seconds since 1970 to local time; false when the system cannot.
bool toLocalTime(std::int64_t secondsSince1970, std::tm& out);

// Hands the rest of the time slice to another thread.
void yieldThread();

// The processor's spin-wait hint.
void cpuRelax();

}  // namespace platform
