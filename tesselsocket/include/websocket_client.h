// A client-side websocket connection on a socket_service.
//
// Threading contract:
// - connect(), send() and close() are called from one owner thread.
// - The callback's functions run on the service thread, at any time between connect() and
//   close(); none runs after close() has returned, so the callback object may be destroyed
//   then. An owner that is also the callback (derives from both) must call close() in its own
//   destructor, before its callback members are gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client_callback.h"
#include "websocket_url.h"

namespace tessel::net {

class socket_service;
struct request_info;

class websocket_client {
 public:
  // Parses `url` and picks the service: the shared one for `ca_file` when `shared`, else an
  // own service. A URL that cannot be parsed leaves the client without a service: connect()
  // then fails and error() says why. A non-empty `origin` is a host name: libwebsockets sends
  // it as "Origin: http://" + origin.
  websocket_client(client_callback_t* callback, std::string url, std::string origin, std::string ca_file, int cpu,
                   bool shared);
  // close(), then the own service (if any) is destroyed.
  virtual ~websocket_client();
  websocket_client(const websocket_client&) = delete;
  websocket_client& operator=(const websocket_client&) = delete;

  // Owner: starts a connection without waiting for it, abandoning the current one. True when
  // the request was queued; the outcome arrives through the callback.
  bool connect();
  // Owner: queues one text message. False when not connected, when the text is empty or
  // longer than max_message_size, or when the send ring refuses it.
  bool send(const char* data, std::size_t length);
  // Owner: abandons the connection. The service thread closes it and frees its record.
  void close();

  // Why the last connect() failed or the URL was refused; empty otherwise.
  const std::string& error() const { return error_; }

  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  int port() const { return port_; }
  bool use_tls() const { return use_tls_; }

  // Room in front of each queued text for libwebsockets' frame header (LWS_PRE).
  static constexpr std::uint32_t headroom = 16;
  // The longest text the send ring can hold with its headroom and record header.
  // (the record's send ring of 8192 bytes, less one, a 5-byte record header and the headroom)
  static constexpr std::size_t max_message_size = 8192 - 1 - 5 - headroom;

  // A peer that stops answering while its kernel (or a balancer in front of it) keeps the TCP
  // connection open passes every keep-alive probe. So a connection that has shown no sign of
  // life (a pong) for ping_after is pinged, and one still without a sign at hang_up_after is
  // closed: the callback gets OnDisconnected. A peer that answers pings is never closed,
  // however quiet it is otherwise. libwebsockets measures both on its monotonic clock.
  static constexpr std::chrono::seconds ping_after{5};
  static constexpr std::chrono::seconds hang_up_after{15};

 private:
  client_callback_t* callback_;
  request_info* request_ = nullptr;
  socket_service* service_ = nullptr;
  std::unique_ptr<socket_service> own_service_;
  std::string url_;
  std::string host_;
  std::string origin_;
  std::string path_;
  int port_ = 0;
  bool use_tls_ = false;
  std::string error_;
};

}  // namespace tessel::net
