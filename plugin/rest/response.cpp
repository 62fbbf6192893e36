#include "plugin/rest/response.h"

#include "platform/clock.h"

namespace kavory {

std::int64_t responseClockNanos() { return platform::wallClock100ns() * 100; }

Status sharedBlockFailure(int error) { return {1, "Failed to create shm. err=" + std::to_string(error)}; }

}  // namespace kavory
