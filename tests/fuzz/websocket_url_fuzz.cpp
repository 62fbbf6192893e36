// Arbitrary texts through the websocket URL parser: a URL it accepts has a host, a path that
// starts with "/" and a port in range, and "wss" always means TLS.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "websocket_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = tessel::net::parse_websocket_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result.ok()) return 0;
  const tessel::net::websocket_url& url = result.url;
  if (url.host.empty() || url.path.empty() || url.path[0] != '/') std::abort();
  if (url.port < 1 || url.port > 65535) std::abort();
  if (url.scheme == "wss" && !url.use_tls) std::abort();
  return 0;
}
