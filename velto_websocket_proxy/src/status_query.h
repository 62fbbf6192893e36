// `velto_websocket_proxy --status`: asks the proxy that serves the machine for its status
// line and prints it, or says that none runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "velto_websocket_proxy/proxy_status_block.h"

namespace velto::websocket {

// Whether the command line asks for the status instead of a proxy.
bool asksForStatus(int argc, const char* const* argv);

// Prints "pid=<proxy's pid> <status line>" and returns 0; prints why not and returns 1 when no
// proxy runs or none answers within `wait_ms`.
int printProxyStatus(std::FILE* out, const std::string& name = kStatusBlockName, std::uint64_t wait_ms = 5000);

}  // namespace velto::websocket
