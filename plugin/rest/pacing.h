// Pauses of the host's thread between requests that wait on the brokerage: the reads of an
// order that is still working, and the next try after a request was refused for the rate.
// A pause keeps the host alive through its progress function, which can end it.
#pragma once

#include <algorithm>
#include <chrono>

#include "plugin/rest/host_calls.h"

namespace kavory {

// Waits `length` on the monotonic clock; false when the host's progress function asked to give
// up meanwhile.
using PauseFn = bool (*)(std::chrono::milliseconds length);

// The pause of the host's thread: `host`'s progress function is called every few ms.
bool pauseWithProgress(const HostCalls& host, std::chrono::milliseconds length);

// Growing pauses: the first one, then each half again as long, up to the last one.
class Pacing {
 public:
  constexpr Pacing(std::chrono::milliseconds first, std::chrono::milliseconds last) : next_(first), last_(last) {}
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds now = next_;
    next_ = std::min(next_ + next_ / 2, last_);
    return now;
  }

 private:
  std::chrono::milliseconds next_;
  std::chrono::milliseconds last_;
};

// Reads of an order that works: from 100 ms up to a second, so that following one order for
// its 30 s stays well inside the brokerage's 200 requests a minute.
inline constexpr Pacing kOrderReadPacing{std::chrono::milliseconds(100), std::chrono::seconds(1)};

// Tries after a "rate limit exceeded" answer: 1 s, then longer, past the brokerage's minute.
inline constexpr Pacing kRateLimitPacing{std::chrono::seconds(1), std::chrono::seconds(16)};
inline constexpr int kRateLimitTries = 7;

}  // namespace kavory
