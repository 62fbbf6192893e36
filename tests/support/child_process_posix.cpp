/*
 * Starts a program with posix_spawn and handles its pipes, signals and exit status. start() either
 * wires two pipes to standard input and output or opens files in the scratch directory, which must
 * exist by then. collectExit() reaps the program once and keeps the result, and the signalling
 * code relies on that to avoid a process id no longer its own. Reads, writes and waits are
 * repeated when a signal interrupts them.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/child_process.h"

extern char** environ;

namespace kavory::testing {

namespace {

// The test's environment with `extra` set on top.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Variables about to be set are left out here, so that no name appears twice: with `extra`
    // holding A, an inherited "A=1" is dropped.
    if (extra.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
  }
  for (const auto& [name, value] : extra) variables.push_back(name + "=" + value);
  return variables;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null is
// how the receiver finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool ChildProcess::makeScratchDirectory() {
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/kavory_child_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  directory_ = pattern;
  return true;
}

void ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const ChildOptions& options) {
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argvText);
  std::vector<std::string> variables = environmentWith(options.environment);
  std::vector<char*> envp = pointersTo(variables);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  if (options.streams == Streams::talk) {
    // Close-on-exec: only the dup2'd copies reach the program, so that it sees the end of its
    // input once the test closes its side.
    if (pipe2(input, O_CLOEXEC) == -1 || pipe2(output, O_CLOEXEC) == -1) {
      for (int fd : {input[0], input[1], output[0], output[1]}) {
        if (fd != -1) close(fd);
      }
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (directory_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (directory_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  // On failure pid_ stays 0, which is what started() tests; the test's pipe ends are still stored
  // below and closed by closeAll().
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  if (options.streams == Streams::talk) {
    // The test gives up the program's ends: while it held the writing end itself, reading the
    // replies would never reach their end.
    close(input[0]);
    close(output[1]);
    toChild_ = input[1];
    fromChild_ = output[0];
  }
}

bool ChildProcess::collectExit(bool block) {
  if (exitCode_) return true;
  if (!started()) {
    exitCode_ = kNeverStarted;
    return true;
  }
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (ended == -1 && errno == EINTR);
  // Only WNOHANG gives 0, meaning that the program is still running.
  if (ended == 0) return false;
  if (ended == -1) {
    exitCode_ = kNeverStarted;  // not ours to wait for: nothing more will come of it
  } else {
    // A program ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return true;
}

void ChildProcess::terminate() { ::kill(pid_, SIGKILL); }

void ChildProcess::signal(int number) {
  if (started() && !exitCode_) ::kill(pid_, number);
}

void ChildProcess::closeInput() {
  if (toChild_ != -1) close(toChild_);
  toChild_ = -1;
}

void ChildProcess::closeAll() {
  closeInput();
  if (fromChild_ != -1) close(fromChild_);
  fromChild_ = -1;
}

bool ChildProcess::writeAll(const std::string& bytes) {
  // Writing to a program that has gone raises SIGPIPE, which would end the whole test program:
  // the signal is held back for this write, so that it fails with EPIPE instead, and dropped.
  sigset_t pipeSignal, previousMask, pendingBefore;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // Noted before the write, so that a SIGPIPE which was already pending is left for whoever it was
  // meant for.
  sigpending(&pendingBefore);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  bool written = true;
  // A pipe may take only part of the bytes, so the loop goes on from `done` until all are written.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(toChild_, bytes.data() + done, bytes.size() - done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!written && errno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    // A zero timeout takes the pending signal without waiting for one.
    const timespec now{};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  // Comes after the signal was taken: restoring the mask with it still pending would deliver it
  // now.
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return written;
}

long ChildProcess::readSome(char* buffer, unsigned long size) {
  for (;;) {
    const ssize_t n = read(fromChild_, buffer, size);
    if (n == -1 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace kavory::testing
