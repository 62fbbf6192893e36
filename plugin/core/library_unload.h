// What the library's unload releases, on either system.
#pragma once

namespace kavory {

// Releases what the context owns, waits a bounded time for every thread the library started
// to leave the library's code (joining them where `joinThreads` allows: not under Windows'
// loader lock), and closes the log.
void releaseForUnload(bool joinThreads);

}  // namespace kavory
