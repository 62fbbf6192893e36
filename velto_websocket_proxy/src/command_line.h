// The proxy's command line: "-l" level word, "-s" capacity of the broadcast queue and "-w" way of
// waiting, each followed by its value. The plugin starts the proxy without arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy_log.h"  // the level bits
#include "velto_websocket_proxy/proxy_protocol.h"

namespace velto::websocket {

// What each level word lets into the log; "info" is the default.
inline constexpr int kLevelOff = 0;
inline constexpr int kLevelError = kLogError;
inline constexpr int kLevelWarning = kLevelError | kLogWarning;
inline constexpr int kLevelInfo = kLevelWarning | kLogNotice | kLogUser;
inline constexpr int kLevelDebug = kLevelInfo | kLogInfo;
inline constexpr int kLevelTrace = kLevelDebug | kLogDebug;
static_assert(kLevelInfo == 1031 && kLevelDebug == 1039 && kLevelTrace == 1055);

struct ProxyOptions {
  std::uint32_t server_client_capacity = kDefaultServerClientQueueSize;
  int log_level = kLevelInfo;
  // "-w park" (the default): threads sleep while nothing comes; "-w poll": they poll and yield,
  // which keeps cores busy and is there to measure against.
  bool park_when_idle = true;
  // "-h" or "--help" anywhere: print usageText() and end.
  bool show_usage = false;
};

// What "-h" prints.
const char* usageText();

// "off", "error", "warning", "info", "debug" or "trace" in any case; nothing for other words.
std::optional<int> logLevelOfWord(std::string_view word);

// Options are matched in any case and take the next argument as their value; an option that
// is the last argument has none and is ignored, other arguments are skipped. A level word
// that is not known keeps the level. The capacity is read like C's atoi (sign, leading
// digits, 0 without any); a value outside 32 bits gives 0, which the queue refuses. A way of
// waiting other than "park" or "poll" keeps parking.
ProxyOptions parseCommandLine(int argc, const char* const* argv);

}  // namespace velto::websocket
