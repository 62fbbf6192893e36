#include "proxy_log.h"

#include "libwebsockets_headers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace velto::websocket {

namespace {

constexpr const char* kLogPath = "./Log/WebsocketProxy.log";
constexpr const char* kFallbackLogPath = "../../Log/WebsocketProxy.log";

// Never destroyed: the socket service thread may still log while the process exits and the
// log file holder is being destroyed.
std::mutex& fileLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::FILE* logFile = nullptr;         // guarded by fileLock()
std::atomic<int> enabledLevels{0};    // what the sink writes

void writeLine(int level, const char* line) {
  std::lock_guard<std::mutex> guard(fileLock());
  if (logFile == nullptr || (level & enabledLevels.load(std::memory_order_relaxed)) == 0) return;
  char prefix[64];
  lwsl_timestamp(level, prefix, sizeof prefix);
  std::fprintf(logFile, "%s%s", prefix, line);
  std::fflush(logFile);
}

// libwebsockets' sink.
void logSink(int level, const char* line) { writeLine(level, line); }

}  // namespace

ProxyLogFile::ProxyLogFile() {
  std::FILE* file = std::fopen(kLogPath, "a+");
  if (file == nullptr) file = std::fopen(kFallbackLogPath, "a+");
  if (file == nullptr) {
    std::printf("Failed to open log %s %d\n", kFallbackLogPath, errno);
    std::fflush(stdout);
  }
  std::lock_guard<std::mutex> guard(fileLock());
  logFile = file;
}

ProxyLogFile::~ProxyLogFile() {
  std::lock_guard<std::mutex> guard(fileLock());
  if (logFile != nullptr) std::fclose(logFile);
  logFile = nullptr;
}

bool ProxyLogFile::isOpen() const {
  std::lock_guard<std::mutex> guard(fileLock());
  return logFile != nullptr;
}

void installProxyLog(int level) {
  bool haveFile;
  {
    std::lock_guard<std::mutex> guard(fileLock());
    haveFile = logFile != nullptr;
  }
  if (level != 0 && haveFile) {
    enabledLevels.store(level, std::memory_order_relaxed);
    lws_set_log_level(level, logSink);
  } else {
    enabledLevels.store(0, std::memory_order_relaxed);
    lws_set_log_level(kLogError, nullptr);
  }
}

std::string_view formatLogMessage(char (&buffer)[kLogMessageBuffer], const char* format, va_list arguments) {
  constexpr std::size_t last = kLogMessageBuffer - 1;
  int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  if (length < 0) length = 0;
  if (static_cast<std::size_t>(length) > last) {
    std::memcpy(buffer + last - 4, "...\n", 4);
    length = static_cast<int>(last);
  }
  buffer[length] = '\0';
  return {buffer, static_cast<std::size_t>(length)};
}

void proxyLog(const char* format, ...) {
  if ((enabledLevels.load(std::memory_order_relaxed) & kLogUser) == 0) return;
  char buffer[kLogMessageBuffer];
  va_list arguments;
  va_start(arguments, format);
  formatLogMessage(buffer, format, arguments);
  va_end(arguments);
  writeLine(kLogUser, buffer);
}

}  // namespace velto::websocket

namespace velto::websocket {

void proxyLogLine(std::string_view text) {
  if ((enabledLevels.load(std::memory_order_relaxed) & kLogUser) == 0) return;
  writeLine(kLogUser, (std::string(text) + "\n").c_str());
}

}  // namespace velto::websocket
