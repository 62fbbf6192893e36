#include "plugin/rest/pacing.h"

#include <thread>

#include "platform/clock.h"
#include "plugin/core/host_functions.h"

namespace kavory {

bool pauseWithProgress(std::chrono::milliseconds length) {
  const platform::MonotonicTime end = platform::MonotonicClock::now() + length;
  while (platform::MonotonicClock::now() < end) {
    if (!hostProgress(1)) return false;
    // Short slices: the host's window stays responsive, and an abort is seen within them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kavory
