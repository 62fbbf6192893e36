#include "plugin/log/plugin_log.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace kavory {
namespace {

const char* levelText(std::uint8_t level) {
  static const char* const texts[] = {"OFF", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  return level < 6 ? texts[level] : "TRACE";
}

// The head of a line: its local time to the millisecond and its level.
std::string headOf(std::uint8_t level) {
  const std::int64_t count = platform::wallClock100ns();
  const std::int64_t seconds = count / 10000000;
  const long long millis = (count - seconds * 10000000) / 10000;
  std::tm local{};
  platform::toLocalTime(seconds, local);
  char stamp[25];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03lli", millis);
  char head[64];
  std::snprintf(head, sizeof head, "%s | %s | ", stamp, levelText(level));
  return head;
}

// The run of a log file name: name + "_" + "YYYY-MM-DD_HHMMSS" [+ "_" + n] + ".log" [+ ".1"], as
// its time stamp and n (1 without one), so that runs sort by the time they began. Nothing for
// any other name: a file that the plugin did not write is never touched.
bool runOf(const std::string& file, const std::string& name, std::pair<std::string, int>& run) {
  const std::string prefix = name + "_";
  constexpr std::size_t kStamp = 17;
  if (file.compare(0, prefix.size(), prefix) != 0 || file.size() < prefix.size() + kStamp) return false;
  const std::string stamp = file.substr(prefix.size(), kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool separator = i == 4 || i == 7 || i == 10;
    const char expected = i == 10 ? '_' : '-';
    if (separator ? stamp[i] != expected : !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  std::string rest = file.substr(prefix.size() + kStamp);
  if (rest.size() > 2 && rest.compare(rest.size() - 2, 2, ".1") == 0) rest.erase(rest.size() - 2);
  if (rest.size() < 4 || rest.compare(rest.size() - 4, 4, ".log") != 0) return false;
  rest.erase(rest.size() - 4);
  int n = 1;
  if (!rest.empty()) {
    if (rest[0] != '_' || rest.size() < 2 || rest.size() > 4) return false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
    n = std::stoi(rest.substr(1));
  }
  run = {stamp, n};
  return true;
}

}  // namespace

PluginLog::PluginLog(std::uintmax_t fileBound) : file_(fileBound, [] { return headOf(WARNING); }) {}

PluginLog::~PluginLog() { close(); }

void PluginLog::removeOldRunsLocked() const {
  namespace fs = std::filesystem;
  const std::string current = fs::path(file_.path()).filename().string();
  std::pair<std::string, int> currentRun;
  if (!runOf(current, name_, currentRun)) return;
  std::map<std::pair<std::string, int>, std::vector<fs::path>> runs;  // oldest first
  std::error_code failed;
  for (fs::directory_iterator it("./Log", failed), end; !failed && it != end; it.increment(failed)) {
    std::pair<std::string, int> run;
    if (runOf(it->path().filename().string(), name_, run) && run != currentRun) runs[run].push_back(it->path());
  }
  std::size_t surplus = runs.size() > kEarlierRunsKept ? runs.size() - kEarlierRunsKept : 0;
  for (auto it = runs.begin(); surplus > 0; ++it, --surplus) {
    // A file that another program holds open on Windows stays; the next run tries again.
    for (const fs::path& file : it->second) fs::remove(file, failed);
  }
}

void PluginLog::setLevel(std::uint8_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  openFailed_ = false;
}

void PluginLog::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.close();
  name_ = name;
}

void PluginLog::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.close();
}

std::string PluginLog::currentPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.isOpen() ? file_.path() : std::string();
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
  // Created anew, never opened when it exists: a second log opened within the same second (a new
  // BrokerOpen, or another host process in the same folder) must not write into the first one's.
  bool opened = file_.open(base + ".log", platform::BoundedLogFile::Mode::kCreateNew);
  for (int n = 2; !opened && errno == EEXIST && n < 100; ++n) {
    opened = file_.open(base + "_" + std::to_string(n) + ".log", platform::BoundedLogFile::Mode::kCreateNew);
  }
  if (!opened) {
    openFailed_ = true;
    if (Notice notice = notice_.load(std::memory_order_relaxed))
      notice(("Failed to open log " + base + ".log").c_str());
    return false;
  }
  removeOldRunsLocked();
  return true;
}

void PluginLog::putLocked(std::uint8_t level, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  const std::string head = headOf(level);
  // A file that could not be opened again after its move aside: the line goes into a file of a
  // new name.
  if (!file_.write(head, text) && openLocked()) file_.write(head, text);
}

void PluginLog::vwrite(std::uint8_t level, std::uint8_t types, const char* format, va_list args) {
  if (!passes(level, types)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_.isOpen() && !openLocked()) return;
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
