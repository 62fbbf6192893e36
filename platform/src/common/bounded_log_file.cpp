#include "platform/bounded_log_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/log_file_open.h"

namespace platform {

namespace {

std::FILE* openIn(const std::string& path, BoundedLogFile::Mode mode) {
  return mode == BoundedLogFile::Mode::kCreateNew ? logfile::createNew(path) : std::fopen(path.c_str(), "a");
}

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  return failed ? 0 : size;
}

std::uintmax_t lengthInFile(std::string_view text) {
  const auto feeds = static_cast<std::uintmax_t>(std::count(text.begin(), text.end(), '\n'));
  return text.size() + feeds * (logfile::kLineFeedBytes - 1);
}

}  // namespace

BoundedLogFile::BoundedLogFile(std::uintmax_t bound, std::function<std::string()> warningHead)
    : bound_(bound), warningHead_(std::move(warningHead)) {}

BoundedLogFile::~BoundedLogFile() { close(); }

bool BoundedLogFile::open(const std::string& path, Mode mode) {
  close();
  path_ = path;
  mode_ = mode;
  file_ = openIn(path, mode);
  size_ = file_ != nullptr ? sizeOf(path) : 0;
  return file_ != nullptr;
}

void BoundedLogFile::close() {
  if (file_ == nullptr) return;
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
}

void BoundedLogFile::put(std::string_view head, std::string_view text) {
  std::fwrite(head.data(), 1, head.size(), file_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  // The position after a write is the end of the file, also in append mode.
  const long at = std::ftell(file_);
  size_ = at >= 0 ? static_cast<std::uintmax_t>(at) : size_ + lengthInFile(head) + lengthInFile(text);
}

bool BoundedLogFile::startNewFile() {
  std::fclose(file_);
  const std::string aside = path_ + ".1";
  std::error_code failed;
  std::filesystem::rename(path_, aside, failed);
  // Moved: the name is free again. Not moved: the file is emptied.
  file_ = failed ? std::fopen(path_.c_str(), "w") : openIn(path_, mode_);
  if (file_ == nullptr) return false;
  size_ = sizeOf(path_);
  if (failed) {
    put(warningHead_(),
        "Could not move the log to " + aside + " (" + failed.message() + "); its earlier lines are gone\n");
  }
  return true;
}

bool BoundedLogFile::write(std::string_view head, std::string_view text) {
  if (file_ == nullptr) return false;
  if (size_ > 0 && size_ + lengthInFile(head) + lengthInFile(text) > bound_ && !startNewFile()) return false;
  put(head, text);
  return true;
}

}  // namespace platform
