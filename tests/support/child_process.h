// A program that a test starts and drives, on Linux and on Windows. It runs in one of three ways:
//
// - talking (the default): its standard input and output are pipes to the test, one line per
//   command and per reply (ask, or send and reply for commands that several programs should run
//   at once); its standard error stays the test's own, so that its complaints show in the log.
// - capturing: its standard input is empty, its standard output and error go to files (so that
//   neither can fill a pipe while the test waits), read at any time with output() and errors().
// - capturing together: the same, with both in one file in the order it wrote them, as a
//   console shows them; output() reads it.
//
// On Linux a program ends with the test, also when the test program is killed (the signal comes
// when the thread that started it ends: start programs from a thread that lives as long as they
// should). One thread drives an object. Whatever way the test ends, the destructor kills and
// reaps a program that is still running, and removes the files.
#pragma once

#ifndef _WIN32
#include <sys/types.h>  // pid_t
#endif

#include <chrono>
#include <functional>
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

enum class Streams { talk, capture, captureTogether };

struct ChildOptions {
  Streams streams = Streams::talk;
  // Set on top of the test's own environment (an entry replaces a variable of that name).
  std::map<std::string, std::string> environment = {};
  // Its working directory; "" for the test's own.
  std::string directory = {};
};

class ChildProcess {
 public:
  // What wait() and finish() return for a program that could not be started.
  static constexpr ExitCode kNeverStarted = static_cast<ExitCode>(-1);

  // Starts `path` (no search path) with `args`.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options = {});
#ifndef _WIN32
  // Runs `body` in a forked copy of the test program, its streams as `options` say; it ends with
  // what `body` returns once what it wrote with the C and C++ streams is written out (125 when
  // it throws). The copy holds the test's other descriptors while it runs. (tests/windows runs such cases across
  // Windows programs instead.)
  explicit ChildProcess(const std::function<int()>& body, const ChildOptions& options = {});
#endif
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ != 0; }
  ChildId pid() const { return pid_; }  // 0 when it could not be started; kept once it ended

  // Talking: sends one command line and returns the reply line ("" when the program is gone).
  std::string ask(const std::string& command);
  // The two halves of ask(). A reply that has not come within `limit` is "" (the program goes on).
  bool send(const std::string& command);
  std::string reply(std::optional<std::chrono::milliseconds> limit = std::nullopt);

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
  // False once it ended (or when it never started).
  bool running();
  // Its exit code once it ended within `limit`; nothing while it still runs then, and it goes on.
  std::optional<ExitCode> exitWithin(std::chrono::milliseconds limit);
  // Waits for its end, killing it once `limit` passed.
  ExitCode wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Closes its input (a talking program ends on that), then waits as wait() does.
  ExitCode finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool prepare(const ChildOptions& options);  // the capturing program's files
  // What each system does its own way (child_process_posix.cpp, child_process_win32.cpp).
  void start(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options);
#ifndef _WIN32
  // Forks; the copy sets up its streams and directory, then runs `inChild`. A copy that fails
  // before or in it writes its errno to `report` (when not -1) and ends with 127.
  void forkWith(const ChildOptions& options, const std::function<void()>& inChild, int report);
#endif
  bool collectExit(bool block);  // true once it ended; sets exitCode_
  void terminate();
  void closeInput();
  void closeAll();  // every handle the test holds
  bool writeAll(const std::string& bytes);
  bool readable(std::chrono::milliseconds limit);   // something (or the end) to read within `limit`
  long readSome(char* buffer, unsigned long size);  // 0 at the end, negative on failure
  bool makeScratchDirectory();
  std::string outputPath() const;
  std::string errorsPath() const;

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
