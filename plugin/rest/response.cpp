/*
 * Scales the wall clock's 100 ns ticks to nanoseconds.
 */
#include "plugin/rest/response.h"

#include "platform/clock.h"

namespace kavory {

std::int64_t responseClockNanos() { return platform::wallClock100ns() * 100; }

}  // namespace kavory
