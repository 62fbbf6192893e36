// A child process for the tests, spoken to through its standard input and output, one line
// per command and per reply.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testing {

class HelperProcess {
 public:
  // Starts `path` with `args`; pid() is 0 when it could not be started.
  HelperProcess(const std::string& path, const std::vector<std::string>& args);
  ~HelperProcess();  // ends and reaps the child if the test did not
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends one command line and returns the reply line ("" when the child is gone).
  std::string ask(const std::string& command);
  // The two halves of ask(), for commands that several children should run at once.
  bool send(const std::string& command);
  std::string reply();
  void kill(int signal);
  // Closes its input (the helper ends on that) and reaps it; returns the wait status.
  int finish();

 private:
  pid_t pid_ = 0;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

// The path of the helper executable (platform_test_long_process_name).
std::string helperPath();

}  // namespace platform::testing
