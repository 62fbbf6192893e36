// In JSON mode the host's standard output must carry nothing but JSON lines, yet the plugin writes
// lines of its own to the process's standard output (its library attach and detach notices).
// takeStandardOutput() keeps the real standard output for the host and points the process's
// standard output at standard error, where the plugin's lines then go.
#pragma once

#include <cstdio>

namespace velto::host {

// A stream of the host's own on the process's standard output as it was at start; stdout when the
// two cannot be kept apart.
std::FILE* takeStandardOutput();

}  // namespace velto::host
