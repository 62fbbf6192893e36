// The proxy's log file, shared with libwebsockets: libwebsockets' own messages of the enabled
// levels and the proxy's messages (at libwebsockets' user level) end up in it, one line each,
// behind libwebsockets' timestamp prefix.
//
// The file is a platform::BoundedLogFile: at kLogFileBound it moves to WebsocketProxy.log.1, so
// that a proxy that runs for weeks keeps at most about twice the bound on disk.
//
// Threading: proxyLog() may be called from any thread. libwebsockets formats its messages
// in one static buffer, so the proxy formats its own in a buffer of the calling thread and
// hands them straight to the sink; only the socket service thread then uses libwebsockets'
// buffer. Each line, and the switch to a new file, is done under one lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::websocket {

// libwebsockets' log-level bits.
inline constexpr int kLogError = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogNotice = 4;
inline constexpr int kLogInfo = 8;
inline constexpr int kLogDebug = 16;
inline constexpr int kLogUser = 1024;

// The size in bytes past which the log file is moved aside: 20 MiB, a few hours of a busy
// stream at the default level.
inline constexpr std::uintmax_t kLogFileBound = 20u << 20;

// The open log file of the process. The program defines exactly one, at namespace scope, so
// that it is open before the program entry runs and closed only at process exit.
class ProxyLogFile {
 public:
  // Opens "./Log/WebsocketProxy.log" for appending, else "../../Log/WebsocketProxy.log";
  // when neither opens, prints "Failed to open log " with the second path and errno.
  ProxyLogFile();
  // The first of `paths` that opens, moved aside at `bound` bytes.
  ProxyLogFile(const std::vector<std::string>& paths, std::uintmax_t bound);
  ~ProxyLogFile();
  ProxyLogFile(const ProxyLogFile&) = delete;
  ProxyLogFile& operator=(const ProxyLogFile&) = delete;

  bool isOpen() const;
};

// Gives libwebsockets the level and the sink into the log file. Level 0, or no log file:
// libwebsockets keeps its own sink (standard error) for errors only, and proxy messages go
// nowhere.
void installProxyLog(int level);

// One proxy message; the format ends in its own line feed.
void proxyLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line about a received fragment, written like proxyLog()'s but only at the levels that
// also let libwebsockets' info lines in ("debug" and "trace"): a busy stream brings thousands a
// second, and the default log carries events, not traffic.
inline constexpr int kLogTraffic = kLogUser | kLogInfo;
void proxyTrafficLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One proxy message at the user level written whole, with a line end added: the status line,
// which is longer than libwebsockets' buffer lets its messages be.
void proxyLogLine(std::string_view text);

// Room libwebsockets formats one message in; longer messages are cut to fit it.
inline constexpr std::size_t kLogMessageBuffer = 256;

// Formats a message the way libwebsockets does before its sink sees it: a message longer
// than 255 characters keeps its first 251 followed by "...\n".
std::string_view formatLogMessage(char (&buffer)[kLogMessageBuffer], const char* format, va_list arguments);

}  // namespace velto::websocket
