// Splits a websocket URL into what a connection needs: host, port, path and whether TLS is on.
#pragma once

#include <string>
#include <string_view>

namespace tessel::net {

struct websocket_url {
  std::string scheme;  // "wss" when the URL has none
  std::string host;
  std::string path;  // at least "/"
  int port = 0;      // 1..65535
  bool use_tls = false;
};

struct websocket_url_result {
  websocket_url url;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// [scheme "://"] host [":" port] [path]. Without a port, "ws" means 80 and anything else 443.
// A colon at index 3 or 4 of the host is never a port separator. TLS is on for port 443 and
// for the scheme "wss", so credentials never travel in the clear on a "wss" URL.
websocket_url_result parse_websocket_url(std::string_view text);

}  // namespace tessel::net
