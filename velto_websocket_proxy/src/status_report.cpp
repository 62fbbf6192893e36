// The proxy's status line: composed on the main thread from the registry, the websockets and
// the counts of the status object.
#include <algorithm>

#include "velto_websocket_proxy.h"
#include "websocket.h"

namespace velto::websocket {

namespace {

const char* stateName(Websocket::Status status) {
  switch (status) {
    case Websocket::Status::Connecting:
      return "connecting";
    case Websocket::Status::Connected:
      return "connected";
    case Websocket::Status::Closing:
      return "closing";
    case Websocket::Status::Disconnected:
      return "disconnected";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can still
  // warn about an enumerator left out of the switch.
  return "unknown";
}

}  // namespace

void VeltoWebsocketProxy::reportStatusIfDue(platform::MonotonicTime now) {
  const ProxyStatus::Due due = status_.due(now);
  // Leaving here matters beyond saving work: composing a snapshot empties the counts, so it must
  // happen only when the line is going to be delivered.
  if (!due) return;
  status_.delivered(due, formatStatusLine(statusSnapshot(now)), now);
}

// Collects everything the line shows as of `now`. Calling it has a side effect: takeCounts()
// zeroes the traffic counts and starts a new window.
StatusSnapshot VeltoWebsocketProxy::statusSnapshot(platform::MonotonicTime now) {
  StatusSnapshot snapshot;
  for (const auto& [pid, client] : clients_.all()) snapshot.clients.push_back({pid, client.name});
  std::sort(snapshot.clients.begin(), snapshot.clients.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });

  // The ids are sorted apart from the map, so websockets appear in id order whatever order the map
  // yields.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, websocket] : websockets_by_id_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::uint32_t id : ids) {
    Websocket& websocket = *websockets_by_id_.at(id);
    StatusSnapshot::Socket socket;
    socket.url = websocket.url();
    socket.state = stateName(websocket.status());
    socket.subscriptions = websocket.subscriptions().clientCounts();
    // A frame can be stamped after the caller took `now`; its age is then 0, as a negative one
    // would become huge when made unsigned. Without a frame the field stays empty and the line
    // says "never".
    if (const std::optional<platform::MonotonicTime> last = websocket.lastFrame())
      socket.since_last_frame_ms =
          now > *last ? static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(now - *last).count()) : 0;
    snapshot.websockets.push_back(std::move(socket));
  }

  if (StatusBlock* block = status_.block()) {
    // What has been reserved on the broadcast queue is where every reader is headed.
    const std::uint64_t written = server_client_queue_.initial_reading_index();
    // Clients that show no read position are passed over, so slowest_lag stays empty if none shows
    // one.
    for (const auto& client : snapshot.clients) {
      const std::optional<std::uint64_t> read = block->readIndexOf(client.pid);
      if (!read) continue;
      // `written` was read once before the loop, so a client may have read past it since. With
      // written at 5000, a read index of 4200 gives a lag of 800 and one of 5100 gives 0, not a
      // wrapped value.
      const std::uint64_t lag = written > *read ? written - *read : 0;
      // Strictly greater, so on equal lags the lowest pid stays, the clients being sorted by pid.
      if (!snapshot.slowest_lag || lag > snapshot.slowest_lag->second) snapshot.slowest_lag = {{client.pid, lag}};
    }
  }
  status_.takeCounts(snapshot, now);
  return snapshot;
}

}  // namespace velto::websocket
