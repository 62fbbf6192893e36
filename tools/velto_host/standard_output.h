// In JSON mode the host's standard output must carry nothing but JSON lines, yet the plugin writes
// lines of its own to the process's standard output (its library attach and detach notices).
// takeStandardOutput() keeps the real standard output for the host and points the process's
// standard output at standard error, where the plugin's lines then go.
#pragma once

#include <cstdio>

namespace velto::host {

// The host's own stream on the original standard output; stdout when it cannot be separated.
std::FILE* takeStandardOutput();

}  // namespace velto::host
