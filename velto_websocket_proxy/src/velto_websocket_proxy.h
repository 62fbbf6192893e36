// The websocket proxy: one per machine, it holds the market-data websocket connections of
// every plugin instance and talks to them only through the two named queues of the proxy
// protocol. Requests arrive on the client-to-server queue and are answered in place;
// everything else the proxy has to say is broadcast on the server-to-client queue.
//
// Threading contract:
// - The main thread constructs the proxy, runs it and destroys it. It alone reads requests,
//   and it alone touches the client registry, the websocket maps and the read indexes.
// - The socket service thread calls the Websocket callbacks, which use only the publish*()
//   functions and websocketEnded(): the broadcast queue and the queue of ended ids take any
//   number of producers.
// - stop() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client_registry.h"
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

  // Main thread, while a new websocket connects: whether to go on waiting.
  bool keepWaiting() const;
  // Main thread: a heartbeat when the broadcast queue was quiet for long enough.
  bool sendHeartbeatIfDue(std::uint64_t now);
  const ProxyTimings& timings() const { return timings_; }
  // Wall-clock milliseconds since 1970, the one clock of the proxy.
  std::uint64_t now() const;

  // Any thread: broadcast records.
  void publishOpened(std::uint32_t ws_id, std::uint32_t initiator);
  void publishClosed(std::uint32_t ws_id);
  void publishError(std::uint32_t ws_id, std::string_view text);
  void publishData(std::uint32_t ws_id, std::string_view data, std::uint32_t remaining);
  // Socket service thread: the connection of `ws_id` ended; the main thread forgets it.
  void websocketEnded(std::uint32_t ws_id);
  // Socket service thread: a websocket collected a control message for the main thread.
  void controlArrived() {
    if (request_wakeup_) request_wakeup_.notifyAll();
  }

 private:
  bool claimOwnership();
  bool handleOneRequest();
  // With nothing to read: passes over a request whose writer never published it.
  void passAbandonedRequest(std::uint64_t now);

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
  void drainClosedIds();
  void forgetUrl(const std::shared_ptr<Websocket>& websocket);

  // The shared authentication (stream_authentication.cpp): each pass reads what the stream
  // said on every websocket, answers the opens that waited for it and gives up on those that
  // waited too long; true when it did something.
  bool serviceWebsockets(std::uint64_t now);
  void handleControl(Websocket& websocket, const std::string& message);
  void authenticationSucceeded(Websocket& websocket);
  // Answers every waiting open of the websocket Failed with `reason`; the websocket is no
  // longer joined.
  void authenticationFailed(const std::shared_ptr<Websocket>& websocket, const std::string& reason);
  // Answers a waiting open, unless the request queue overwrote it meanwhile.
  void answerWaitingOpen(Websocket& websocket, const Websocket::WaitingOpen& waiting, bool joined,
                         const std::string& reason);
  std::uint32_t nextWebsocketId() const;

  // The status line (status_report.cpp): logged every minute, and written for whoever asks.
  void reportStatusIfDue(std::uint64_t now);
  StatusSnapshot statusSnapshot(std::uint64_t now);

  // Every broadcast record restarts the heartbeat pacing, counts for the status line and wakes
  // the clients that park.
  void noteSent(std::size_t records, std::size_t bytes) {
    last_sent_.store(now(), std::memory_order_relaxed);
    status_.countBroadcast(records, bytes);
    if (broadcast_wakeup_) broadcast_wakeup_.notifyAll();
  }
  // The longest the main loop may sleep at `now` and still keep every timing.
  std::uint32_t parkLimitMs(std::uint64_t now) const;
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
  // Written by both threads; it only paces heartbeats.
  std::atomic<std::uint64_t> last_sent_{0};
  std::uint64_t idle_since_ = 0;
  // Since when the reader has stood at a reserved request (held_at_), and when it last looked.
  std::uint64_t held_at_ = 0;
  std::uint64_t held_since_ = 0;
  std::uint64_t held_checked_ = 0;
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
  tessel::TesselQueue<std::uint32_t> closed_ids_;
  std::uint64_t closed_read_index_ = 0;
  ProxyTimings timings_;
  ProxyStatus status_;
};

}  // namespace velto::websocket
