// The websocket proxy: one per machine, it holds the market-data websocket connections of
// every plugin instance and talks to them only through the two named queues of the proxy
// protocol. Requests arrive on the client-to-server queue and are answered in place;
// everything else the proxy has to say is broadcast on the server-to-client queue.
//
// Threading contract:
// - The main thread constructs the proxy, runs it and destroys it. It alone reads requests,
//   and it alone touches the client registry, the websocket maps and the read indexes.
// - The socket service thread calls the Websocket callbacks, which use only the publish*()
//   functions and websocketReported(): the broadcast queue and the queue of websocket events
//   take any number of producers. The main loop never waits on one websocket: an open starts
//   the connect, and the event of its outcome, which wakes the loop, answers it.
// - stop() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client_registry.h"
#include "platform/clock.h"
#include "platform/shared_wakeup.h"
#include "owner_object.h"
#include "proxy_status.h"
#include "proxy_timings.h"
#include "tessel_queue"
#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"
#include "websocket.h"

namespace velto::websocket {

class Websocket;

class VeltoWebsocketProxy {
 public:
  enum class Outcome {
    Finished,     // stopped, or idle long enough after its last client left
    Interrupted,  // the console interrupt arrived: the process ends at once
    NotOwner,     // another live proxy serves the machine
  };

  // Creates or attaches to both queues, sets up the log at `log_level` and opens the owner
  // object. Throws std::runtime_error when shared memory cannot be had, and when
  // `server_client_capacity` is not a power of two. With `park_when_idle` it also makes a
  // wake-up beside each queue: the main loop sleeps on the request queue's while nothing comes,
  // and clients that park sleep on the broadcast queue's. Without it everything polls.
  VeltoWebsocketProxy(std::uint32_t server_client_capacity, int log_level, ProxyTimings timings = {},
                      bool park_when_idle = true);
  ~VeltoWebsocketProxy();
  VeltoWebsocketProxy(const VeltoWebsocketProxy&) = delete;
  VeltoWebsocketProxy& operator=(const VeltoWebsocketProxy&) = delete;

  // Main thread: claims the machine, then serves until stopped, idle or interrupted.
  Outcome run();
  // Any thread: the main loop ends at its next pass.
  void stop() {
    running_.store(false, std::memory_order_release);
    if (request_wakeup_) request_wakeup_.notifyAll();
  }

  // Main thread: a heartbeat when the broadcast queue was quiet for long enough.
  bool sendHeartbeatIfDue(platform::MonotonicTime now);
  const ProxyTimings& timings() const { return timings_; }
  // The one clock of the proxy's timeouts and heartbeats: monotonic, so that a step of the
  // wall clock neither drops a client nor silences the proxy.
  static platform::MonotonicTime now() { return platform::MonotonicClock::now(); }

  // Any thread: broadcast records.
  void publishOpened(std::uint32_t ws_id, std::uint32_t initiator);
  void publishClosed(std::uint32_t ws_id);
  void publishError(std::uint32_t ws_id, std::string_view text);
  void publishData(std::uint32_t ws_id, std::string_view data, std::uint32_t remaining);
  // Socket service thread: what happened to a connection, for the main loop, which it wakes.
  void websocketReported(WebsocketEvent event);
  // Socket service thread: a websocket collected a control message for the main thread.
  void controlArrived() {
    if (request_wakeup_) request_wakeup_.notifyAll();
  }

 private:
  bool claimOwnership();
  bool handleOneRequest();
  // With nothing to read: passes over a request whose writer never published it.
  void passAbandonedRequest(platform::MonotonicTime now);

  // Requests and the client registry (client_requests.cpp).
  void dispatch(unsigned char* bytes, std::uint32_t count);
  ClientInfo* touch(std::uint32_t pid);
  void registerClient(RegisterMessage& request);
  void unregisterClient(std::uint32_t pid);
  bool heartbeatSweep();

  // Websocket requests (websocket_requests.cpp).
  void openWebsocket(OpenMessage& request);
  void closeWebsocketRequest(CloseMessage& request);
  void closeWebsocket(std::uint32_t ws_id, std::uint32_t pid);
  void sendText(SendMessage& request);
  void subscribe(SubscribeMessage& request);
  void unsubscribe(SubscribeMessage& request);
  // A subscription request's websocket, kinds and symbols, looked up for a client that is
  // registered (`client_known`); `websocket` is null for an id the proxy does not hold.
  struct SubscriptionAsk {
    bool client_known = false;
    Websocket* websocket = nullptr;
    std::uint8_t kinds = 0;
    std::vector<std::string_view> symbols;
  };
  SubscriptionAsk readSubscription(const SubscribeMessage& request, const char* verb);
  // Answers what each connection's events tell: its open when it connected, its open and
  // every waiting one Failed when it was refused or ended.
  void drainWebsocketEvents();
  void forgetUrl(const std::shared_ptr<Websocket>& websocket);
  // Main thread: answers the websocket's open and waiting opens Failed with `reason`, closes
  // its connection and forgets it.
  void abandonWebsocket(std::shared_ptr<Websocket> websocket, const std::string& reason);

  // The shared authentication (stream_authentication.cpp): each pass reads what the stream
  // said on every websocket, answers the opens that waited for it and gives up on those that
  // waited too long; true when it did something.
  bool serviceWebsockets(platform::MonotonicTime now);
  void handleControl(Websocket& websocket, const std::string& message);
  void authenticationSucceeded(Websocket& websocket);
  // Answers every waiting open of the websocket Failed with `reason`; the websocket is no
  // longer joined.
  void authenticationFailed(const std::shared_ptr<Websocket>& websocket, const std::string& reason);
  // Answers a waiting open (`is_new` for the client whose open made the websocket), unless
  // its client left or the request queue overwrote it meanwhile.
  void answerWaitingOpen(Websocket& websocket, const Websocket::WaitingOpen& waiting, bool joined,
                         const std::string& reason, bool is_new = false);
  std::uint32_t nextWebsocketId() const;

  // The status line (status_report.cpp): logged every minute, and written for whoever asks.
  void reportStatusIfDue(platform::MonotonicTime now);
  StatusSnapshot statusSnapshot(platform::MonotonicTime now);

  // Every broadcast record restarts the heartbeat pacing, counts for the status line and wakes
  // the clients that park.
  void noteSent(std::size_t records, std::size_t bytes) {
    last_sent_.store(now().time_since_epoch().count(), std::memory_order_relaxed);
    status_.countBroadcast(records, bytes);
    if (broadcast_wakeup_) broadcast_wakeup_.notifyAll();
  }
  platform::MonotonicTime lastSent() const {
    return platform::MonotonicTime(platform::MonotonicClock::duration(last_sent_.load(std::memory_order_relaxed)));
  }
  // The longest the main loop may sleep at `now` and still keep every timing.
  Millis parkLimit(platform::MonotonicTime now) const;
  bool workWaits() const;

  std::atomic<bool> running_{true};
  ByteQueue client_server_queue_;
  // Taken before the broadcast queue exists: a client attaches to both queues before it
  // writes, so its first request always lies behind this index.
  std::uint64_t read_index_;
  std::uint64_t requests_lost_ = 0;  // bytes of requests that clients wrote over unread
  ByteQueue server_client_queue_;
  // Invalid when the proxy polls.
  platform::SharedWakeup request_wakeup_;
  platform::SharedWakeup broadcast_wakeup_;
  // When the last broadcast record went out, in ticks of the monotonic clock (0: none yet).
  // Written by both threads; it only paces heartbeats.
  std::atomic<platform::MonotonicClock::rep> last_sent_{0};
  // Since when the registry is empty after its last client left.
  std::optional<platform::MonotonicTime> idle_since_;
  // Since when the reader has stood at a reserved request (held_at_), and when it last looked.
  std::uint64_t held_at_ = 0;
  std::optional<platform::MonotonicTime> held_since_;
  platform::MonotonicTime held_checked_{};
  std::uint32_t pid_;
  std::unique_ptr<OwnerObject> owner_;
  std::string program_dir_;
  std::string ca_file_;
  ClientRegistry clients_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Websocket>> websockets_by_id_;
  // Keyed by URL and credential digest (Websocket::shareKey).
  std::unordered_map<std::string, std::shared_ptr<Websocket>> websockets_by_url_;
  // Where the request being handled lies on the request queue.
  std::uint64_t request_index_ = 0;
  tessel::TesselQueue<WebsocketEvent> websocket_events_;
  std::uint64_t events_read_index_ = 0;
  ProxyTimings timings_;
  ProxyStatus status_;
};

}  // namespace velto::websocket
