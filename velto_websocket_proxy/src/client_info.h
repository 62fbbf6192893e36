// A registered plugin instance, known by its process id.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace velto::websocket {

struct ClientInfo {
  std::uint32_t pid = 0;
  // When the proxy last received any record from this client.
  platform::MonotonicTime last_heartbeat{};
  // The name it registered with, for the status line.
  std::string name;
};

}  // namespace velto::websocket
