#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // _mm_pause
#endif

namespace platform {

namespace {

struct timespec realTime() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

std::int64_t wallClockMillis() {
  const struct timespec now = realTime();
  // Widening before multiplying avoids overflow where time_t is 32 bits.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t wallClock100ns() {
  const struct timespec now = realTime();
  // Rounds down: 1 s and 250 ns give 10000000 + 2.
  return static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

bool toLocalTime(std::int64_t secondsSince1970, std::tm& out) {
  const time_t seconds = static_cast<time_t>(secondsSince1970);
  // A narrower time_t would alter large values; the round trip catches that.
  if (static_cast<std::int64_t>(seconds) != secondsSince1970) return false;
  return ::localtime_r(&seconds, &out) != nullptr;
}

void yieldThread() { ::sched_yield(); }

// Does nothing on other processors.
void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace platform
