#include "proxy_log.h"

#include "libwebsockets_headers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/bounded_log_file.h"

namespace velto::websocket {

namespace {

constexpr const char* kLogPath = "./Log/WebsocketProxy.log";
constexpr const char* kFallbackLogPath = "../../Log/WebsocketProxy.log";

std::string timestampOf(int level) {
  char prefix[64];
  lwsl_timestamp(level, prefix, sizeof prefix);
  return prefix;
}

// The open file, under its lock. Made at first use, so that the log file holder of the program,
// itself a static object, may open the file before this file's own statics exist; never
// destroyed, since the socket service thread may still log while the process exits and the
// holder is being destroyed.
struct OpenLog {
  std::mutex lock;
  std::unique_ptr<platform::BoundedLogFile> file;
};
OpenLog& openLog() {
  static auto* log = new OpenLog;
  return *log;
}
constinit std::atomic<int> enabledLevels{0};  // what the sink writes

void reportOpenFailure(const std::string& path, int error) {
  std::printf("Failed to open log %s %d\n", path.c_str(), error);
  std::fflush(stdout);
}

void writeLine(int level, const char* line) {
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  if (!current.file || !current.file->isOpen() || (level & enabledLevels.load(std::memory_order_relaxed)) == 0) return;
  if (!current.file->write(timestampOf(level), line)) reportOpenFailure(current.file->path(), errno);
}

// libwebsockets' sink.
void logSink(int level, const char* line) { writeLine(level, line); }

}  // namespace

ProxyLogFile::ProxyLogFile() : ProxyLogFile({kLogPath, kFallbackLogPath}, kLogFileBound) {}

ProxyLogFile::ProxyLogFile(const std::vector<std::string>& paths, std::uintmax_t bound) {
  auto file = std::make_unique<platform::BoundedLogFile>(bound, [] { return timestampOf(kLogWarning); });
  bool opened = false;
  for (const std::string& path : paths) {
    if ((opened = file->open(path, platform::BoundedLogFile::Mode::kAppend))) break;
  }
  if (!opened && !paths.empty()) reportOpenFailure(paths.back(), errno);
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  current.file = std::move(file);
}

ProxyLogFile::~ProxyLogFile() {
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  current.file.reset();
}

bool ProxyLogFile::isOpen() const {
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  return current.file && current.file->isOpen();
}

void installProxyLog(int level) {
  bool haveFile;
  {
    OpenLog& current = openLog();
    std::lock_guard<std::mutex> guard(current.lock);
    haveFile = current.file && current.file->isOpen();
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

namespace {

// A proxy message at the user level, when every bit of `required` is enabled.
void formatAndWrite(int required, const char* format, va_list arguments) {
  if ((enabledLevels.load(std::memory_order_relaxed) & required) != required) return;
  char buffer[kLogMessageBuffer];
  formatLogMessage(buffer, format, arguments);
  writeLine(kLogUser, buffer);
}

}  // namespace

void proxyLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  formatAndWrite(kLogUser, format, arguments);
  va_end(arguments);
}

void proxyTrafficLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  formatAndWrite(kLogTraffic, format, arguments);
  va_end(arguments);
}

void proxyLogLine(std::string_view text) {
  if ((enabledLevels.load(std::memory_order_relaxed) & kLogUser) == 0) return;
  writeLine(kLogUser, (std::string(text) + "\n").c_str());
}

}  // namespace velto::websocket
