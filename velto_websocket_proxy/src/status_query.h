// `velto_websocket_proxy --status`: asks the proxy that serves the machine for its status
// line and prints it, or says that none runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "velto_websocket_proxy/proxy_status_block.h"

namespace velto::websocket {

// Whether the command line asks for the status instead of a proxy.
bool asksForStatus(int argc, const char* const* argv);

struct StatusAnswer {
  int exit_status = 1;  // 0: the proxy answered
  std::string text;     // what to print, with its line end
};

// "pid=<proxy's pid> <status line>" and 0; why not and 1 when no proxy runs or none answers
// within `wait_ms`.
StatusAnswer askProxyStatus(const std::string& name = kStatusBlockName,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Prints the answer to `out` and returns its exit status.
int printProxyStatus(std::FILE* out);

}  // namespace velto::websocket
