// The proxy's log levels as a plugin names them when it starts the proxy ("-l WORD"). Their
// numbers are the plugin's own log-level scale (KavoryLogLevel), so one setting reads the same
// for both logs.
//
// At "info" the proxy logs connections, subscriptions, the texts it sends, errors and the status
// line every minute; "debug" adds a line per received stream fragment (and libwebsockets' info
// lines), "trace" libwebsockets' debug lines too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::websocket {

inline constexpr const char* kLogLevelOption = "-l";

// Indexed by level: 0 off, 1 error, 2 warning, 3 info, 4 debug, 5 trace.
inline constexpr std::string_view kLogLevelWords[] = {"off", "error", "warning", "info", "debug", "trace"};
inline constexpr std::size_t kLogLevelCount = sizeof kLogLevelWords / sizeof kLogLevelWords[0];

// What a plugin starts the proxy with unless its settings ask for more.
inline constexpr std::uint8_t kDefaultProxyLogLevel = 3;

// The proxy's command-line arguments for `level`; a level past trace gives the default.
inline std::vector<std::string> logLevelArguments(std::uint8_t level) {
  if (level >= kLogLevelCount) level = kDefaultProxyLogLevel;
  return {kLogLevelOption, std::string(kLogLevelWords[level])};
}

}  // namespace velto::websocket
