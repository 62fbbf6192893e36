// The proxy's command line: "-l" level word and "-s" capacity of the broadcast queue, each
// followed by its value. The plugin starts the proxy without arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "velto_websocket_proxy/proxy_protocol.h"

namespace velto::websocket {

// libwebsockets' level bits of the level words; "info" is the default.
inline constexpr int kLevelOff = 0;
inline constexpr int kLevelError = 1;
inline constexpr int kLevelWarning = 3;
inline constexpr int kLevelInfo = 1031;
inline constexpr int kLevelDebug = 1039;
inline constexpr int kLevelTrace = 1055;

struct ProxyOptions {
  std::uint32_t server_client_capacity = kDefaultServerClientQueueSize;
  int log_level = kLevelInfo;
};

// "off", "error", "warning", "info", "debug" or "trace" in any case; nothing for other words.
std::optional<int> logLevelOfWord(std::string_view word);

// Options are matched in any case and take the next argument as their value; an option that
// is the last argument has none and is ignored, other arguments are skipped. A level word
// that is not known keeps the level. The capacity is read like C's atoi (sign, leading
// digits, 0 without any); a value outside 32 bits gives 0, which the queue refuses.
ProxyOptions parseCommandLine(int argc, const char* const* argv);

}  // namespace velto::websocket
