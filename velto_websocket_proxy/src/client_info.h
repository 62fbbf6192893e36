// A registered plugin instance, known by its process id.
#pragma once

#include <cstdint>
#include <string>

namespace velto::websocket {

struct ClientInfo {
  std::uint32_t pid = 0;
  // When the proxy last received any record from this client (ms since 1970).
  std::uint64_t last_heartbeat = 0;
  // The name it registered with, for the status line.
  std::string name;
};

}  // namespace velto::websocket
