// What the library's unload releases, on either system.
#pragma once

namespace kavory {

// Releases what the context owns, which stops the stream's reader thread (joining it where
// `joinThreads` allows: not under Windows' loader lock), and closes the log.
void releaseForUnload(bool joinThreads);

}  // namespace kavory
