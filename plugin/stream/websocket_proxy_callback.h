// What the websocket proxy's broadcasts become on the plugin's side: calls on this interface,
// made by the proxy client's reader thread for the websockets the client holds.
//
// Threading contract: every operation runs on the proxy client's reader thread. Texts and data
// point into a queue record and are valid only during the call.
#pragma once

#include <cstdint>

namespace velto::websocket {

class WebsocketProxyCallback {
 public:
  virtual ~WebsocketProxyCallback() = default;

  // Forget the websocket; the proxy client itself never calls this.
  virtual void onReset() = 0;
  // The proxy opened (or joined) a websocket on this client's request.
  virtual void onWsOpened(std::uint32_t ws_id) = 0;
  // A websocket of this client closed, or the proxy was given up.
  virtual void onWsClosed(std::uint32_t ws_id) = 0;
  // The proxy reported an error on a websocket of this client; `text` may be null.
  virtual void onWsError(std::uint32_t ws_id, const char* text, std::uint32_t length) = 0;
  // A part of a websocket message; `remaining` bytes of the same message follow in later calls.
  virtual void onWsData(std::uint32_t ws_id, const char* data, std::uint32_t length, std::uint32_t remaining) = 0;
};

}  // namespace velto::websocket
