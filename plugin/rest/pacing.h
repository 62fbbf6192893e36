// Pauses of the host's thread between requests that wait on the brokerage: the reads of an
// order that is still working, and the next try after a request was refused for the rate.
// A pause keeps the host alive through its progress function, which can end it.
#pragma once

#include <cstdint>

#include "plugin/rest/host_calls.h"

namespace kavory {

// Waits `millis` on a clock that does not step; false when the host's progress function asked
// to give up meanwhile.
using PauseFn = bool (*)(std::int64_t millis);

// The pause of the host's thread: `host`'s progress function is called every few ms.
bool pauseWithProgress(const HostCalls& host, std::int64_t millis);

// Growing pauses: the first one, then each half again as long, up to the last one.
class Pacing {
 public:
  constexpr Pacing(std::int64_t firstMillis, std::int64_t lastMillis) : next_(firstMillis), last_(lastMillis) {}
  std::int64_t next() {
    const std::int64_t now = next_;
    next_ = next_ + next_ / 2 < last_ ? next_ + next_ / 2 : last_;
    return now;
  }

 private:
  std::int64_t next_;
  std::int64_t last_;
};

// Reads of an order that works: from 100 ms up to a second, so that following one order for
// its 30 s stays well inside the brokerage's 200 requests a minute.
inline constexpr Pacing kOrderReadPacing{100, 1000};

// Tries after a "rate limit exceeded" answer: 1 s, then longer, past the brokerage's minute.
inline constexpr Pacing kRateLimitPacing{1000, 16000};
inline constexpr int kRateLimitTries = 7;

}  // namespace kavory
