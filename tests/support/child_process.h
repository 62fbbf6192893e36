// A program that a test starts and drives, on Linux and on Windows. It runs in one of two ways:
//
// - talking (the default): its standard input and output are pipes to the test, one line per
//   command and per reply (ask, or send and reply for commands that several programs should run
//   at once); its standard error stays the test's own, so that its complaints show in the log.
// - capturing: its standard input is empty, its standard output and error go to files (so that
//   neither can fill a pipe while the test waits), read at any time with output() and errors().
//
// One thread drives an object. Whatever way the test ends, the destructor kills and reaps a
// program that is still running, and removes the files.
#pragma once

#ifndef _WIN32
#include <sys/types.h>  // pid_t
#endif

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavory::testing {

// The system's own types, so that tests compare them with what the system reports.
#ifdef _WIN32
using ChildId = unsigned long;   // DWORD
using ExitCode = unsigned long;  // DWORD
#else
using ChildId = pid_t;
using ExitCode = int;  // the exit code, or 128 + the signal that ended it
#endif

enum class Streams { talk, capture };

struct ChildOptions {
  Streams streams = Streams::talk;
  // Set on top of the test's own environment (an entry replaces a variable of that name).
  std::map<std::string, std::string> environment = {};
};

class ChildProcess {
 public:
  // What wait() and finish() return for a program that could not be started.
  static constexpr ExitCode kNeverStarted = static_cast<ExitCode>(-1);

  // Starts `path` (no search path) with `args`.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ != 0; }
  ChildId pid() const { return pid_; }  // 0 when it could not be started

  // Talking: sends one command line and returns the reply line ("" when the program is gone).
  std::string ask(const std::string& command);
  // The two halves of ask().
  bool send(const std::string& command);
  std::string reply();

  // Capturing: what it wrote so far.
  std::string output() const;
  std::string errors() const;
  // Waits until its standard output holds `text`; false when it ended or the time ran out first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);

  // Ends it at once, as a crash would, and reaps it.
  void kill();
#ifndef _WIN32
  // Sends it `number` and goes on (nothing is sent to a program already reaped).
  void signal(int number);
#endif
  // Waits for its end, killing it once `limit` passed.
  ExitCode wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Closes its input (a talking program ends on that), then waits as wait() does.
  ExitCode finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  // What each system does its own way (child_process_posix.cpp, child_process_win32.cpp).
  void start(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options);
  bool collectExit(bool block);  // true once it ended; sets exitCode_
  void terminate();
  void closeInput();
  void closeAll();  // every handle the test holds
  bool writeAll(const std::string& bytes);
  long readSome(char* buffer, unsigned long size);  // 0 at the end, negative on failure
  bool makeScratchDirectory();

  ChildId pid_ = 0;
  std::optional<ExitCode> exitCode_;
  std::string pending_;    // read from it beyond the last reply line
  std::string directory_;  // a capturing program's files
#ifdef _WIN32
  void* process_ = nullptr;
  void* toChild_ = nullptr;
  void* fromChild_ = nullptr;
#else
  int toChild_ = -1;
  int fromChild_ = -1;
#endif
};

}  // namespace kavory::testing

