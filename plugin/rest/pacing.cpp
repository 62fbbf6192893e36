#include "plugin/rest/pacing.h"

#include <thread>

#include "platform/clock.h"

namespace kavory {

bool pauseWithProgress(const HostCalls& host, std::chrono::milliseconds length) {
  const platform::MonotonicTime end = platform::MonotonicClock::now() + length;
  while (platform::MonotonicClock::now() < end) {
    if (!host.keepGoing()) return false;
    // Short slices: the host's window stays responsive, and an abort is seen within them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kavory
