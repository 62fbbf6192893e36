// The plugin's diagnostic log: one file per BrokerOpen, lines filtered by level and type bits.
// Written from the host's thread and from the proxy client's reader thread; a lock serialises
// the lazy opening and each line, so the two never interleave or open two files.
//
// A host runs for days: at TRACE with the stream's bit, every stream message is a line. The file
// is a platform::BoundedLogFile, moved to <file>.1 at its bound, so that a run keeps at most about
// twice the bound. Each new file removes the files of all but the last `kEarlierRunsKept` earlier
// runs of that name.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/bounded_log_file.h"

namespace kavory {

enum LogLevel : std::uint8_t { OFF = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

// Type bits a message carries; the log writes those that share a bit with its mask.
namespace logtype {
constexpr std::uint8_t kAccount = 0x01;
constexpr std::uint8_t kBalance = 0x02;
constexpr std::uint8_t kPosition = 0x04;
constexpr std::uint8_t kOrder = 0x08;
constexpr std::uint8_t kBars = 0x10;
constexpr std::uint8_t kPrices = 0x20;
constexpr std::uint8_t kStream = 0x40;
constexpr std::uint8_t kClock = 0x80;
constexpr std::uint8_t kAll = 0xFF;
}  // namespace logtype

// The size in bytes past which a log file is moved aside: 20 MiB.
inline constexpr std::uintmax_t kLogFileBound = 20u << 20;
// The earlier runs whose files stay in ./Log/ beside the current one.
inline constexpr std::size_t kEarlierRunsKept = 10;

class PluginLog {
 public:
  explicit PluginLog(std::uintmax_t fileBound = kLogFileBound);
  ~PluginLog();
  PluginLog(const PluginLog&) = delete;
  PluginLog& operator=(const PluginLog&) = delete;

  // The two byte comparisons that decide whether a message is written at all.
  bool passes(std::uint8_t level, std::uint8_t types) const {
    return level <= level_.load(std::memory_order_relaxed) && (types & typeMask_.load(std::memory_order_relaxed)) != 0;
  }

  void write(std::uint8_t level, std::uint8_t types, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void vwrite(std::uint8_t level, std::uint8_t types, const char* format, va_list args);

  std::uint8_t level() const { return level_.load(std::memory_order_relaxed); }
  std::uint8_t typeMask() const { return typeMask_.load(std::memory_order_relaxed); }
  void setLevel(std::uint8_t level);  // also clears a failed opening
  void setTypeMask(std::uint8_t mask) { typeMask_.store(mask, std::memory_order_relaxed); }
  // Closes the current file; the next line that passes opens a file under the new name.
  void setName(const std::string& name);
  // Flushes and closes the current file.
  void close();

  // The path of the open file, empty when none is open.
  std::string currentPath() const;

  // Where a file that cannot be opened is reported to the user (the host's message window);
  // null: nowhere but the failed state.
  using Notice = void (*)(const char* text);
  void setNotice(Notice notice) { notice_.store(notice, std::memory_order_relaxed); }

 private:
  bool openLocked();
  void removeOldRunsLocked() const;
  void putLocked(std::uint8_t level, const char* format, va_list args);

  std::atomic<std::uint8_t> level_{OFF};
  std::atomic<std::uint8_t> typeMask_{0xBF};
  mutable std::mutex mutex_;
  std::string name_;
  platform::BoundedLogFile file_;
  bool openFailed_ = false;
  std::atomic<Notice> notice_{nullptr};
};

// The one log of the loaded library.
PluginLog& pluginLog();

// log(level, types, format, ...): the plugin's logging call. Callers that name no type bits pass logtype::kAll.
void log(std::uint8_t level, std::uint8_t types, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace kavory
