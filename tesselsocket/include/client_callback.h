// Connection events of a websocket_client, delivered on the socket service's thread.
#pragma once

#include <cstddef>

namespace tessel::net {

class client_callback_t {
 public:
  virtual ~client_callback_t() = default;

  // The websocket handshake completed.
  virtual void OnConnected() = 0;
  // The connection ended: closed by the server, dropped, or destroyed. Once per connection.
  virtual void OnDisconnected() = 0;
  // The connection attempt failed; `text` is libwebsockets' description and may be null.
  virtual void OnError(const char* text, std::size_t length) = 0;
  // One received fragment of at most 4 096 bytes; `remaining` is the number of bytes of the
  // current websocket frame still to come (0 on the frame's last fragment).
  virtual void OnData(const char* data, std::size_t length, std::size_t remaining) = 0;
};

}  // namespace tessel::net
