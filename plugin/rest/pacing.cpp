#include "plugin/rest/pacing.h"

#include <chrono>
#include <thread>

#include "plugin/core/host_functions.h"

namespace kavory {

bool pauseWithProgress(std::int64_t millis) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(millis);
  while (Clock::now() < end) {
    if (!hostProgress(1)) return false;
    // Short slices: the host's window stays responsive, and an abort is seen within them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kavory
