/*
 * Starts a child with its standard input and output tied to two pipes and exchanges newline-ended
 * text with it. The constructor keeps the parent's pipe ends, send() writes to one and reply()
 * reads from the other. finish() closes the input before it waits, and the destructor kills and
 * reaps a child that is still recorded in pid_.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform::testing {

std::string helperPath() { return PLATFORM_TEST_HELPER; }

HelperProcess::HelperProcess(const std::string& path, const std::vector<std::string>& args) {
  int input[2], output[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile, which would otherwise
  // hold the pipe open and delay end of input. The copies that dup2 makes as 0 and 1 lack the flag
  // and survive.
  if (pipe2(input, O_CLOEXEC) == -1) return;
  if (pipe2(output, O_CLOEXEC) == -1) {
    close(input[0]);
    close(input[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so that a read reports end of file once the child is gone
  // instead of blocking.
  close(input[0]);
  close(output[1]);
  toChild_ = input[1];
  fromChild_ = output[0];
}

HelperProcess::~HelperProcess() {
  if (pid_ != 0) {
    kill(SIGKILL);
    finish();
  }
  if (toChild_ != -1) close(toChild_);
  if (fromChild_ != -1) close(fromChild_);
}

std::string HelperProcess::ask(const std::string& command) { return send(command) ? reply() : ""; }

bool HelperProcess::send(const std::string& command) {
  const std::string line = command + "\n";
  return write(toChild_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string HelperProcess::reply() {
  for (;;) {
    // One read may bring part of a line or several: after "ok\nerr", "ok" is returned and "err"
    // waits in pending_ for its newline.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return reply;
    }
    char buffer[256];
    const ssize_t n = read(fromChild_, buffer, sizeof buffer);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void HelperProcess::kill(int signal) {
  if (pid_ != 0) ::kill(pid_, signal);
}

int HelperProcess::finish() {
  if (toChild_ != -1) {
    close(toChild_);
    toChild_ = -1;
  }
  int status = 0;
  if (pid_ != 0) {
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    pid_ = 0;
  }
  return status;
}

}  // namespace platform::testing
