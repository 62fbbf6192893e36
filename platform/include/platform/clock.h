// The wall clock, read in one place.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t wallClockMillis();

// 100-nanosecond units since 1970-01-01 00:00:00 UTC.
std::int64_t wallClock100ns();

// Converts seconds since 1970 to local time; false when the system cannot.
bool toLocalTime(std::int64_t secondsSince1970, std::tm& out);

// Hands the rest of the time slice to another thread.
void yieldThread();

// The processor's spin-wait hint.
void cpuRelax();

}  // namespace platform
