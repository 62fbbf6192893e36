#include "plugin/core/plugin_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include "platform/clock.h"
#include "plugin/core/host_functions.h"

namespace kavory {
namespace {

const char* levelText(std::uint8_t level) {
  static const char* const texts[] = {"OFF", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  return level < 6 ? texts[level] : "TRACE";
}

std::FILE* openNew(const std::string& path) {
  // "x": a second log opened within the same second (a new BrokerOpen, or another host process
  // in the same folder) must not truncate the first one's file.
#if defined(_WIN32)
  // Windows' C runtime ignores "x" and would truncate: create exclusively, then wrap.
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (fd == -1) return nullptr;
  std::FILE* file = ::_fdopen(fd, "w");
  if (file == nullptr) ::_close(fd);
  return file;
#else
  return std::fopen(path.c_str(), "wx");
#endif
}

}  // namespace

PluginLog::~PluginLog() { close(); }

void PluginLog::setLevel(std::uint8_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  openFailed_ = false;
}

void PluginLog::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
    path_.clear();
  }
  name_ = name;
}

void PluginLog::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
    path_.clear();
  }
}

std::string PluginLog::currentPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool PluginLog::openLocked() {
  if (openFailed_) return false;
  std::tm local{};
  const std::int64_t now = platform::wallClockMillis() / 1000;
  platform::toLocalTime(now, local);
  char stamp[32];
  // "%F" and "%T" spelled out: the C runtime of Windows knows neither.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  const std::string base = "./Log/" + name_ + "_" + stamp;
  std::string path = base + ".log";
  std::FILE* file = openNew(path);
  for (int n = 2; !file && errno == EEXIST && n < 100; ++n) {
    path = base + "_" + std::to_string(n) + ".log";
    file = openNew(path);
  }
  if (!file) {
    openFailed_ = true;
    showError("Failed to open log " + base + ".log");
    return false;
  }
  file_ = file;
  path_ = path;
  size_ = 0;
  return true;
}

void PluginLog::putLocked(std::uint8_t level, const char* format, va_list args) {
  const std::int64_t count = platform::wallClock100ns();
  const std::int64_t seconds = count / 10000000;
  const long long millis = (count - seconds * 10000000) / 10000;
  std::tm local{};
  platform::toLocalTime(seconds, local);
  char stamp[25];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03lli", millis);

  // Formatted first, so that a line that does not fit moves the file aside before it is written.
  char head[64];
  std::snprintf(head, sizeof head, "%s | %s | ", stamp, levelText(level));
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  std::uintmax_t lineLength = std::strlen(head) + text.size();
#if defined(_WIN32)
  lineLength += static_cast<std::uintmax_t>(std::count(text.begin(), text.end(), '\n'));  // written as CR LF
#endif
  if (size_ > 0 && size_ + lineLength > fileBound_) {
    startNewFileLocked();
    if (!file_ && !openLocked()) return;
  }

  std::fputs(head, file_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  const long at = std::ftell(file_);
  size_ = at >= 0 ? static_cast<std::uintmax_t>(at) : size_ + lineLength;
}

void PluginLog::startNewFileLocked() {
  std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  const std::string aside = path_ + ".1";
  std::error_code failed;
  std::filesystem::rename(path_, aside, failed);
  // Moved: the name is free again. Not moved (another program may hold the file open on
  // Windows): the file is emptied instead, with a line that says so.
  file_ = failed ? std::fopen(path_.c_str(), "w") : openNew(path_);
  if (!file_) {
    // The next line opens a file of a new name.
    path_.clear();
    return;
  }
  if (failed) {
    lineLocked(WARNING, "Could not move the log to %s (%s); its earlier lines are gone\n", aside.c_str(),
               failed.message().c_str());
  }
}

void PluginLog::lineLocked(std::uint8_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  putLocked(level, format, args);
  va_end(args);
}

void PluginLog::vwrite(std::uint8_t level, std::uint8_t types, const char* format, va_list args) {
  if (!passes(level, types)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_ && !openLocked()) return;
  putLocked(level, format, args);
}

void PluginLog::write(std::uint8_t level, std::uint8_t types, const char* format, ...) {
  if (!passes(level, types)) return;
  va_list args;
  va_start(args, format);
  vwrite(level, types, format, args);
  va_end(args);
}

PluginLog& pluginLog() {
  // Never destroyed: the reader thread may still log while the library unloads. The unload
  // hook closes the file explicitly.
  static PluginLog* instance = new PluginLog();
  return *instance;
}

void log(std::uint8_t level, std::uint8_t types, const char* format, ...) {
  PluginLog& l = pluginLog();
  if (!l.passes(level, types)) return;
  va_list args;
  va_start(args, format);
  l.vwrite(level, types, format, args);
  va_end(args);
}

}  // namespace kavory
