// The proxy's log file, shared with libwebsockets: libwebsockets' own messages of the enabled
// levels and the proxy's messages (at libwebsockets' user level) end up in it, one line each,
// behind libwebsockets' timestamp prefix.
//
// Threading: proxyLog() may be called from any thread. libwebsockets formats its messages
// in one static buffer, so the proxy formats its own in a buffer of the calling thread and
// hands them straight to the sink; only the socket service thread then uses libwebsockets'
// buffer. Each line is one write and a flush under one lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace velto::websocket {

// libwebsockets' log-level bits.
inline constexpr int kLogError = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogNotice = 4;
inline constexpr int kLogInfo = 8;
inline constexpr int kLogDebug = 16;
inline constexpr int kLogUser = 1024;

// The open log file of the process. The program defines exactly one, at namespace scope, so
// that it is open before the program entry runs and closed only at process exit.
class ProxyLogFile {
 public:
  // Opens "./Log/WebsocketProxy.log" for appending, else "../../Log/WebsocketProxy.log";
  // when neither opens, prints "Failed to open log " with the second path and errno.
  ProxyLogFile();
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

// One proxy message at the user level written whole, with a line end added: the status line,
// which is longer than libwebsockets' buffer lets its messages be.
void proxyLogLine(std::string_view text);

// Room libwebsockets formats one message in; longer messages are cut to fit it.
inline constexpr std::size_t kLogMessageBuffer = 256;

// Formats a message the way libwebsockets does before its sink sees it: a message longer
// than 255 characters keeps its first 251 followed by "...\n".
std::string_view formatLogMessage(char (&buffer)[kLogMessageBuffer], const char* format, va_list arguments);

}  // namespace velto::websocket
