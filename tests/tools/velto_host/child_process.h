// A program started by a test, with its standard output and error collected in files (so that
// neither can fill a pipe while the test waits), its environment extended, and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velto::host::testing {

class ChildProcess {
 public:
  // Starts `path` with `args`; `environment` entries are added to the test's own environment.
  // Standard input is /dev/null.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();  // kills and reaps the child if the test did not wait for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // Waits until standard output holds `text`; false when the child ended or the time ran out first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
  void signal(int number);
  // Waits for the end (killing the child after `limit`); the exit code, or 128 + signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  std::string directory_;
  int exitCode_ = -1;
};

// The output lines that start with '{' (the JSON lines).
std::vector<std::string> jsonLines(const std::string& output);

}  // namespace velto::host::testing
