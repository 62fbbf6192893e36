// One shared websocket connection of the proxy: the clients that use it, the subscription
// counts of its symbols, and the callbacks that broadcast what happens on it.
//
// Threading contract:
// - The main thread constructs it, calls startOpen(), and alone touches client_pids(),
//   subscriptions(), sendSubscription(), the waiting opens and url().
// - The callbacks run on the socket service thread. They touch only status_ (atomic), the
//   id, the initiator written before the connection was requested, the connect failure text
//   and the stream's control messages (under their locks), the message being collected and the
//   proxy's multi-producer queues; what happened to the connection reaches the main thread as a
//   WebsocketEvent.
// - Destruction abandons the connection and returns once no callback of it runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "velto_websocket_proxy/proxy_protocol.h"

#include "client_callback.h"
#include "subscription_book.h"
#include "websocket_client.h"

namespace velto::websocket {

class VeltoWebsocketProxy;

// What the socket service thread saw happen to a connection, for the main thread.
struct WebsocketEvent {
  enum class Kind : std::uint32_t {
    Connected,  // the handshake completed
    Refused,    // the attempt failed (TLS, connection, handshake): it is over
    Closed,     // the connection ended
  };
  std::uint32_t ws_id;
  Kind kind;
};

// client_callback_t comes first so that it exists when websocket_client is given `this`.
class Websocket : public tessel::net::client_callback_t, public tessel::net::websocket_client {
 public:
  enum class Status : std::uint8_t { Connecting = 0, Connected = 1, Closing = 2, Disconnected = 3 };
  // How far the one authentication that every client of the websocket shares has got.
  enum class Auth : std::uint8_t { Connecting, Greeted, Authenticating, Authenticated, Failed };
  // An open request answered once the websocket is authenticated (or its authentication failed).
  struct WaitingOpen {
    std::uint32_t pid;
    OpenMessage* request;
    std::uint64_t index;  // where it lies on the request queue
    platform::MonotonicTime since;
  };

  // The connection verifies servers against `ca_file` and runs on the proxy's one shared
  // socket service.
  Websocket(VeltoWebsocketProxy* proxy, std::uint32_t id, const std::string& url, const std::string& ca_file);
  ~Websocket() override;

  // Main thread: starts connecting for the open request `opening` and returns at once; the
  // outcome comes as an event. False when the connection could not even be started:
  // refusal() then tells why.
  bool startOpen(const WaitingOpen& opening);
  // Main thread: the open request whose client's connect this is, until it is answered.
  std::optional<WaitingOpen>& openingRequest() { return opening_; }
  // Main thread, once the attempt failed or the connection ended before it was up: why, for
  // the client's error text (the connection's own error when it gave one).
  std::string refusal() const;

  std::uint32_t id() const { return id_; }
  Status status() const { return status_.load(std::memory_order_acquire); }
  void setStatus(Status status) { status_.store(status, std::memory_order_release); }

  // When the last fragment arrived; none before the first.
  std::optional<platform::MonotonicTime> lastFrame() const {
    const platform::MonotonicClock::rep ticks = last_frame_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return platform::MonotonicTime(platform::MonotonicClock::duration(ticks));
  }

  std::unordered_set<std::uint32_t>& client_pids() { return client_pids_; }
  SubscriptionBook& subscriptions() { return subscriptions_; }

  // Main thread: the authentication's progress, the opens waiting for it, and what the
  // websocket is shared by (its URL and the clients' credential digest).
  Auth auth() const { return auth_; }
  void setAuth(Auth auth) { auth_ = auth; }
  std::vector<WaitingOpen>& waitingOpens() { return waiting_; }
  const std::string& shareKey() const { return share_key_; }
  void setShareKey(std::string key) { share_key_ = std::move(key); }
  std::string failureReason() const { return auth_failure_; }
  void setFailureReason(std::string reason) { auth_failure_ = std::move(reason); }

  // Main thread: the stream's control messages that arrived since the last call, oldest first.
  bool hasControlMessages() const { return has_control_.load(std::memory_order_acquire); }
  std::vector<std::string> takeControlMessages();

  // Main thread: sends the stream's messages for `action` of `lists`; a text the send ring
  // cannot take yet is tried again while the connection drains it, for a bounded time. False
  // when one of them was not sent.
  bool sendSubscription(std::string_view action, const KindLists& lists);

  void OnConnected() override;
  void OnDisconnected() override;
  void OnError(const char* text, std::size_t length) override;
  void OnData(const char* data, std::size_t length, std::size_t remaining) override;

 private:
  // What a refused secure connection may owe to the certificate file: " (cannot read FILE)"
  // when it is missing or unreadable, else nothing.
  std::string certificateNote() const;

  VeltoWebsocketProxy* proxy_;
  std::uint32_t id_;
  std::string ca_file_;
  std::uint32_t initiator_ = 0;
  std::optional<WaitingOpen> opening_;
  std::unordered_set<std::uint32_t> client_pids_;
  SubscriptionBook subscriptions_;
  Auth auth_ = Auth::Connecting;
  std::vector<WaitingOpen> waiting_;
  std::string share_key_;
  std::string auth_failure_;

  // The service thread's: whether a message is under way, and the control message collected.
  bool mid_message_ = false;
  bool collecting_ = false;
  std::string collected_;
  std::mutex control_lock_;
  std::vector<std::string> control_;  // guarded by control_lock_
  std::atomic<bool> has_control_{false};
  std::atomic<Status> status_{Status::Disconnected};
  // Ticks of the monotonic clock, 0 before the first; written by the socket service thread.
  std::atomic<platform::MonotonicClock::rep> last_frame_{0};
  static_assert(std::atomic<Status>::is_always_lock_free);

  mutable std::mutex failure_lock_;
  std::string connection_error_;  // the last OnError text, guarded by failure_lock_
  std::string start_failure_;     // main thread: why the connection could not be started
};

}  // namespace velto::websocket
