#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace platform {

namespace {

// FILETIME counts 100 ns since 1601-01-01; this many of them lie before 1970-01-01.
constexpr std::int64_t k1601To1970 = 116444736000000000LL;

std::int64_t systemTime100ns() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t since1601 =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return since1601 - k1601To1970;
}

// The performance counter's ticks per second: fixed at boot, so read once.
std::int64_t counterFrequency() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  return frequency;
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept {
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  const std::int64_t ticks = static_cast<std::int64_t>(counter.QuadPart);
  const std::int64_t frequency = counterFrequency();
  // Whole seconds and the rest apart, so that ticks * 1e9 cannot overflow after long uptimes.
  const std::int64_t seconds = ticks / frequency;
  const std::int64_t rest = ticks % frequency;
  return time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1000000000LL / frequency));
}

std::int64_t wallClockMillis() { return systemTime100ns() / 10000; }

std::int64_t wallClock100ns() { return systemTime100ns(); }

bool toLocalTime(std::int64_t secondsSince1970, std::tm& out) {
  const __time64_t seconds = static_cast<__time64_t>(secondsSince1970);
  // The C runtime converts 1970 to 3000 and refuses the rest.
  return ::_localtime64_s(&out, &seconds) == 0;
}

void yieldThread() { ::SwitchToThread(); }

void cpuRelax() { YieldProcessor(); }

}  // namespace platform
