// One connection's record, shared by its owner thread and the socket service's thread.
//
// Threading contract:
// - The owner fills the connect information, `callback` and the strings before
//   socket_service::request_connect(); from then on it touches only `closing`,
//   `write_pending`, the producer side of `send_ring` and a null test of `wsi`.
// - Everything else belongs to the service thread.
#pragma once

#include "libwebsockets_headers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client_callback.h"
#include "message_ring.h"

namespace tessel::net {

class socket_service;

enum request_kind : std::int32_t { websocket_request = 1 };

struct request_info {
  static constexpr std::uint32_t send_ring_size = 8192;

  request_info() : send_ring(send_ring_size) { send_ring.set_wait_handler(&prompt_consumer, this); }
  request_info(const request_info&) = delete;
  request_info& operator=(const request_info&) = delete;

  // Non-null while the connection is being made or is up; cleared by the service thread when
  // it fails, closes or is destroyed.
  std::atomic<lws*> wsi{nullptr};
  // Set when the record is acquired.
  socket_service* service = nullptr;
  std::int32_t kind = 0;
  lws_client_connect_info connect_info{};
  // What connect_info points at, so that the record does not depend on its owner's lifetime.
  std::string address;
  std::string path;
  std::string origin;
  client_callback_t* callback = nullptr;
  message_ring send_ring;
  // Set by the owner to abandon the connection; no callback is delivered after it.
  std::atomic<bool> closing{false};
  // Set by the owner when send_ring holds a message that needs a writable callback.
  std::atomic<bool> write_pending{false};
  bool disconnect_notified = false;

  // Service thread only: libwebsockets' handle until libwebsockets destroys it. Unlike `wsi`
  // it stays set after an error or close until the handle is really gone, so the record is
  // never released while libwebsockets may still call back with it.
  lws* connection = nullptr;
  // Service thread only: the abandoned connection was told to close.
  bool kill_requested = false;

 private:
  // Owner thread, while a send waits for room: the service thread drains the ring only on
  // writable callbacks, so it has to be asked even before the waiting text is complete.
  static void prompt_consumer(void* record);
};

}  // namespace tessel::net
