#include "websocket_protocol.h"

#include "request_info.h"
#include "socket_service.h"
#include "websocket_client.h"

namespace tessel::net {

namespace {

int default_handling(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
  return lws_callback_http_dummy(wsi, reason, user, in, length);
}

// Marks the record as the one whose callbacks are running, for the owner's close().
class callback_scope {
 public:
  explicit callback_scope(request_info& request) : service_(request.service) {
    if (service_ != nullptr) service_->enter_callback(&request);
  }
  ~callback_scope() {
    if (service_ != nullptr) service_->leave_callback();
  }
  callback_scope(const callback_scope&) = delete;
  callback_scope& operator=(const callback_scope&) = delete;

 private:
  socket_service* service_;
};

// The connection is over: later sends fail at once, and an owner waiting for room in the
// send ring is let go.
void connection_ended(request_info& request) {
  request.wsi.store(nullptr, std::memory_order_release);
  request.send_ring.reset();
}

// OnDisconnected once per connection, whichever of its ending events comes first.
void notify_disconnected(request_info& request) {
  if (request.disconnect_notified) return;
  request.disconnect_notified = true;
  request.callback->OnDisconnected();
}

// Sends the oldest queued text; false when the connection must close.
bool write_next_message(lws* wsi, request_info& request) {
  const std::span<std::byte> message = request.send_ring.read();
  if (message.empty()) return true;
  if (message.size() <= websocket_client::headroom) {
    request.send_ring.consume();
    return true;
  }
  auto* payload = reinterpret_cast<unsigned char*>(message.data()) + websocket_client::headroom;
  const std::size_t length = message.size() - websocket_client::headroom;
  const int written = lws_write(wsi, payload, length, LWS_WRITE_TEXT);
  // libwebsockets has sent or buffered the frame: its bytes are no longer needed.
  request.send_ring.consume();
  if (written < 0 || static_cast<std::size_t>(written) < length) return false;
  lws_callback_on_writable(wsi);
  return true;
}

// Owners read a piece with nothing remaining as the end of a message. A message sent in
// continuation frames would end with each of its frames, every part of it parsed alone and
// lost: the end of a frame that the message goes on after says at least one more byte, since
// the next frame's length is not known yet. Within a frame the count is exact.
void receive(request_info& request, lws* wsi, const char* data, std::size_t length) {
  std::size_t remaining = lws_remaining_packet_payload(wsi);
  if (remaining == 0 && !lws_is_final_fragment(wsi)) remaining = 1;
  request.callback->OnData(data, length, remaining);
}

}  // namespace

int websocket_protocol_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
  auto* request = static_cast<request_info*>(user);
  if (request == nullptr) return default_handling(wsi, reason, user, in, length);
  // Whatever the record's state, a destroyed handle is gone for good.
  if (reason == LWS_CALLBACK_WSI_DESTROY) request->connection = nullptr;
  if (request->kind != websocket_request) {
    if (reason == LWS_CALLBACK_WSI_DESTROY) request->wsi.store(nullptr, std::memory_order_release);
    return default_handling(wsi, reason, user, in, length);
  }

  callback_scope scope(*request);
  if (request->closing.load()) {
    request->wsi.store(nullptr, std::memory_order_release);
    return -1;
  }
  client_callback_t* callback = request->callback;

  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      connection_ended(*request);
      callback->OnError(static_cast<const char*>(in), in == nullptr ? 0 : length);
      break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      // Texts queued while the handshake was running are dropped: owners send after OnConnected.
      request->send_ring.reset();
      callback->OnConnected();
      request->disconnect_notified = false;
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      receive(*request, wsi, static_cast<const char*>(in), length);
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (!write_next_message(wsi, *request)) {
        connection_ended(*request);
        return -1;
      }
      break;
    case LWS_CALLBACK_WSI_DESTROY:
      // A failed attempt ends here; a connection that was up has usually ended in CLIENT_CLOSED.
      connection_ended(*request);
      notify_disconnected(*request);
      break;
    case LWS_CALLBACK_CLIENT_CLOSED:
      connection_ended(*request);
      notify_disconnected(*request);
      break;
    default:
      break;
  }
  return default_handling(wsi, reason, user, in, length);
}

}  // namespace tessel::net
