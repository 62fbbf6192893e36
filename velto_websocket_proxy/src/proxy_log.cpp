#include "proxy_log.h"

#include "libwebsockets_headers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace velto::websocket {

namespace {

constexpr const char* kLogPath = "./Log/WebsocketProxy.log";
constexpr const char* kFallbackLogPath = "../../Log/WebsocketProxy.log";

// The open file and what is known of it, under its lock. Made at first use, so that the log
// file holder of the program, itself a static object, may open the file before this file's
// own statics exist; never destroyed, since the socket service thread may still log while the
// process exits and the holder is being destroyed.
struct OpenLog {
  std::mutex lock;
  std::FILE* file = nullptr;
  std::string path;
  std::uintmax_t size = 0;  // bytes in the file, also those other processes appended
  std::uintmax_t bound = kLogFileBound;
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

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  return failed ? 0 : size;
}

void put(OpenLog& current, const char* prefix, const char* text) {
  const int written = std::fprintf(current.file, "%s%s", prefix, text);
  std::fflush(current.file);
  // The position after an appending write is the end of the file.
  const long at = std::ftell(current.file);
  if (at >= 0) {
    current.size = static_cast<std::uintmax_t>(at);
  } else if (written > 0) {
    current.size += static_cast<std::uintmax_t>(written);
  }
}

// Moves the full file to <path>.1, replacing an older one, and opens a new one at <path>.
// When the file cannot be moved (on Windows, another program may hold it open), it is
// emptied instead, with a line that says so: the disk must not fill either way.
void startNewFile(OpenLog& current) {
  std::fclose(current.file);
  const std::string aside = current.path + ".1";
  std::error_code failed;
  std::filesystem::rename(current.path, aside, failed);
  current.file = std::fopen(current.path.c_str(), failed ? "w" : "a+");
  if (current.file == nullptr) {
    reportOpenFailure(current.path, errno);
    return;
  }
  current.size = sizeOf(current.path);
  if (failed) {
    char prefix[64];
    lwsl_timestamp(kLogWarning, prefix, sizeof prefix);
    char note[kLogMessageBuffer];
    std::snprintf(note, sizeof note, "Could not move the log to %s (%s); its earlier lines are gone\n", aside.c_str(),
                  failed.message().c_str());
    put(current, prefix, note);
  }
}

void writeLine(int level, const char* line) {
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  if (current.file == nullptr || (level & enabledLevels.load(std::memory_order_relaxed)) == 0) return;
  char prefix[64];
  lwsl_timestamp(level, prefix, sizeof prefix);
  const std::uintmax_t length = std::strlen(prefix) + std::strlen(line);
  if (current.size > 0 && current.size + length > current.bound) {
    startNewFile(current);
    if (current.file == nullptr) return;
  }
  put(current, prefix, line);
}

// libwebsockets' sink.
void logSink(int level, const char* line) { writeLine(level, line); }

}  // namespace

ProxyLogFile::ProxyLogFile() : ProxyLogFile({kLogPath, kFallbackLogPath}, kLogFileBound) {}

ProxyLogFile::ProxyLogFile(const std::vector<std::string>& paths, std::uintmax_t bound) {
  std::FILE* file = nullptr;
  std::string opened;
  for (const std::string& path : paths) {
    file = std::fopen(path.c_str(), "a+");
    if (file != nullptr) {
      opened = path;
      break;
    }
  }
  if (file == nullptr && !paths.empty()) reportOpenFailure(paths.back(), errno);
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  current.file = file;
  current.path = opened;
  current.size = file != nullptr ? sizeOf(opened) : 0;
  current.bound = bound;
}

ProxyLogFile::~ProxyLogFile() {
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  if (current.file != nullptr) std::fclose(current.file);
  current.file = nullptr;
}

bool ProxyLogFile::isOpen() const {
  OpenLog& current = openLog();
  std::lock_guard<std::mutex> guard(current.lock);
  return current.file != nullptr;
}

void installProxyLog(int level) {
  bool haveFile;
  {
    OpenLog& current = openLog();
    std::lock_guard<std::mutex> guard(current.lock);
    haveFile = current.file != nullptr;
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
