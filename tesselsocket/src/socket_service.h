// One libwebsockets context for outgoing connections, its event-loop thread, a pool of
// connection records and the queue through which any thread asks for a connection.
//
// Threading contract:
// - acquire_request(), request_connect() and wakeup() may be called from any thread.
// - The service thread alone calls libwebsockets (connect, service, writable requests and
//   protocol callbacks), and alone touches the set of active records.
// - Calling order for a connection: acquire_request(), fill the record, request_connect();
//   later set the record's `closing` and call wakeup(); the service thread then closes the
//   connection and returns the record to the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include "request_info.h"
#include "request_pool.h"
#include "ring_buffer.h"

struct lws_context;

namespace tessel::net {

class socket_service {
 public:
  // Records are built as connections need them (each with its send ring), up to this many
  // held at once before they come from the heap; the proxy holds one per stream feed.
  static constexpr std::uint32_t pool_size = 256;
  // Connection requests not yet started; a producer waits while this many are queued.
  static constexpr std::uint32_t request_queue_size = 256;

  // Creates the context and starts the service thread. `ca_file` verifies servers' TLS
  // certificates (empty: the system's default store); `cpu` pins the thread (-1: no
  // affinity). When the context cannot be created the service runs no thread and every
  // acquire_request() returns null.
  socket_service(std::string ca_file, int cpu, bool shared);
  ~socket_service();
  socket_service(const socket_service&) = delete;
  socket_service& operator=(const socket_service&) = delete;

  // The process-wide service for `ca_file`, created on first use; it lives to the end of the
  // process. `cpu` matters only to the call that creates it.
  static socket_service* get_shared_service(const std::string& ca_file, int cpu);

  // Any thread: a record of the given kind, or null when the service has no context.
  request_info* acquire_request(std::int32_t kind);
  // Any thread: queues a filled record for connecting.
  void request_connect(request_info* request);
  // Any thread: makes the event loop return from its wait.
  void wakeup();
  // Service thread: returns a record to the pool.
  void release_request(request_info* request);

  // Process-wide: true makes every service thread poll libwebsockets and yield instead of
  // sleeping in its event wait, as it once did; for measurements only.
  static void set_poll_when_idle(bool poll);

  bool has_context() const { return context_ != nullptr; }
  bool shared() const { return shared_; }
  const std::string& ca_file() const { return ca_file_; }
  bool on_service_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Any thread: the record whose protocol callback the service thread is running, or null.
  // An owner that abandons a record waits until it is no longer this one, so that its
  // callback object may be destroyed right after.
  const request_info* record_in_callback() const { return record_in_callback_.load(); }
  // Service thread: brackets a callback into an owner's object.
  void enter_callback(const request_info* request) { record_in_callback_.store(request); }
  void leave_callback() { record_in_callback_.store(nullptr, std::memory_order_release); }

 private:
  void run(int cpu);
  void start_queued_requests();
  void sweep_active_requests();

  std::thread thread_;
  lws_context* context_ = nullptr;
  std::uint32_t taken_ = 0;
  std::atomic<bool> running_{true};
  request_pool<request_info> pool_;
  ring_buffer<request_info*> requests_;
  const std::string ca_file_;
  const bool shared_;
  std::unordered_set<request_info*> active_;
  std::atomic<const request_info*> record_in_callback_{nullptr};
};

}  // namespace tessel::net
