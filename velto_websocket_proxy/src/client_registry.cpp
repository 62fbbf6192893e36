#include "client_registry.h"

namespace velto::websocket {

ClientInfo* ClientRegistry::touch(std::uint32_t pid, platform::MonotonicTime now) {
  const auto found = clients_.find(pid);
  if (found == clients_.end()) return nullptr;
  found->second.last_heartbeat = now;
  return &found->second;
}

void ClientRegistry::add(std::uint32_t pid, platform::MonotonicTime now, std::string_view name) {
  ClientInfo& client = clients_[pid];
  client.pid = pid;
  client.last_heartbeat = now;
  client.name = name;
}

bool ClientRegistry::remove(std::uint32_t pid) { return clients_.erase(pid) != 0; }

std::vector<std::uint32_t> ClientRegistry::silentClients(platform::MonotonicTime now,
                                                         std::chrono::milliseconds limit) const {
  std::vector<std::uint32_t> silent;
  for (const auto& [pid, client] : clients_) {
    if (now - client.last_heartbeat > limit) silent.push_back(pid);
  }
  return silent;
}

}  // namespace velto::websocket
