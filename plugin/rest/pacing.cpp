#include "plugin/rest/pacing.h"

#include <chrono>
#include <thread>


namespace kavory {

bool pauseWithProgress(const HostCalls& host, std::int64_t millis) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(millis);
  while (Clock::now() < end) {
    if (!host.keepGoing()) return false;
    // Short slices: the host's window stays responsive, and an abort is seen within them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kavory
