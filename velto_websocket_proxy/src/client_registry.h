// The registered clients and when each was last heard of, on the monotonic clock. Times come in
// as values, so the silence rule can be tried without waiting for it.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client_info.h"

namespace velto::websocket {

class ClientRegistry {
 public:
  // The client, its last_heartbeat set to `now`; nullptr for a pid that is not registered.
  ClientInfo* touch(std::uint32_t pid, platform::MonotonicTime now);
  // Registers the pid, or refreshes it (and its name) when it is registered already.
  void add(std::uint32_t pid, platform::MonotonicTime now, std::string_view name = {});
  // False when the pid was not registered.
  bool remove(std::uint32_t pid);

  bool contains(std::uint32_t pid) const { return clients_.count(pid) != 0; }
  bool empty() const { return clients_.empty(); }
  std::size_t size() const { return clients_.size(); }
  const std::unordered_map<std::uint32_t, ClientInfo>& all() const { return clients_; }

  // The clients not heard of for more than `limit` at `now`, in map order.
  std::vector<std::uint32_t> silentClients(platform::MonotonicTime now, std::chrono::milliseconds limit) const;

 private:
  std::unordered_map<std::uint32_t, ClientInfo> clients_;
};

}  // namespace velto::websocket
