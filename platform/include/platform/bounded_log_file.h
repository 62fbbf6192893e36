// A log file that never grows past its bound. A line that would take the file past the bound
// first moves it to <path>.1 (replacing an older one) and starts the file anew, so that a program
// that runs for weeks keeps at most about twice the bound on disk, and every line goes whole into
// one of the two files. When the file cannot be moved (on Windows another program may hold it
// open), it is emptied instead, and its first line is a warning that says so: the disk must not
// fill either way.
//
// Threading: none of its own; its owner writes and opens under one lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class BoundedLogFile {
 public:
  // How a file is opened, at open() and again after each move aside.
  enum class Mode {
    kAppend,     // what an earlier run left is continued (and moved aside first when full)
    kCreateNew,  // a file that exists is never opened: it may be another writer's
  };

  // `warningHead` is what stands before the warning line, as before the owner's own lines (a time
  // stamp and a level, say).
  BoundedLogFile(std::uintmax_t bound, std::function<std::string()> warningHead);
  ~BoundedLogFile();
  BoundedLogFile(const BoundedLogFile&) = delete;
  BoundedLogFile& operator=(const BoundedLogFile&) = delete;

  // Closes any open file and opens `path`. False when it cannot, with errno set (EEXIST: kCreateNew
  // found a file there).
  bool open(const std::string& path, Mode mode);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  // The path of the open file, or of the last one that was open.
  const std::string& path() const { return path_; }
  std::uintmax_t bound() const { return bound_; }

  // Writes `head` and `text` as one line (`text` ends in its own line feed), moving the file aside
  // first when the line would take it past the bound. False when no file is open, or when the file
  // could not be opened again after the move (it is closed then, errno set, path() still its).
  bool write(std::string_view head, std::string_view text);

 private:
  void put(std::string_view head, std::string_view text);
  bool startNewFile();

  const std::uintmax_t bound_;
  const std::function<std::string()> warningHead_;
  std::FILE* file_ = nullptr;
  std::string path_;
  Mode mode_ = Mode::kAppend;
  std::uintmax_t size_ = 0;  // bytes in the file, also those another writer appended
};

}  // namespace platform
