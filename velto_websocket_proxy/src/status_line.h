// The proxy's status line: who is connected, what streams, and how busy it is. Written to the
// log every minute and handed to `velto_websocket_proxy --status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::websocket {

struct StatusSnapshot {
  struct Client {
    std::uint32_t pid = 0;
    std::string name;
  };
  struct Socket {
    std::string url;
    std::string state;  // "connecting", "connected", "closing", "disconnected"
    std::vector<std::pair<std::string, std::uint32_t>> subscriptions;  // symbol and subscriber count
    std::optional<std::uint64_t> since_last_frame_ms;                  // none before the first frame
  };
  std::vector<Client> clients;
  std::vector<Socket> websockets;
  // Counted since the previous line, over `window_ms`.
  std::uint64_t window_ms = 0;
  std::uint64_t records_received = 0, bytes_received = 0;
  std::uint64_t records_broadcast = 0, bytes_broadcast = 0;
  // The registered client that has read the least of the broadcast queue, and by how many
  // bytes it trails the queue's write position; none when no client shows its position.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> slowest_lag;
};

// The URL as it may be shown: user and password before the host, and the query, which may
// carry keys, are left out.
std::string urlWithoutCredentials(std::string_view url);

// One line, without line end, e.g.
//   clients=1 [4711 Kavory] websockets=1 [wss://stream.example/v2/iex connected subscriptions=AAPL,MSFT*2
//   last_frame=1.2s] received=10.0 records/s 2048 bytes/s broadcast=12.5 records/s 2200 bytes/s
//   slowest_lag=0 bytes (pid 4711)
// Subscriptions held by more than one client show their count after "*". Control characters in
// what clients named (their names, URLs, symbols) show as "?".
std::string formatStatusLine(const StatusSnapshot& status);

}  // namespace velto::websocket
