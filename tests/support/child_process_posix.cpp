#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>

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

void closeEach(std::initializer_list<int> descriptors) {
  for (const int fd : descriptors) {
    if (fd != -1) close(fd);
  }
}

}  // namespace

bool ChildProcess::makeScratchDirectory() {
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/kavory_child_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  directory_ = pattern;
  return true;
}

void ChildProcess::forkWith(const ChildOptions& options, const std::function<void()>& inChild, int report) {
  // Everything is made before the fork: between the fork and the program's start the copy of a
  // test program with threads may only make calls that take no lock. Close-on-exec throughout:
  // only the copies made onto 0, 1 and 2 reach a program, so that it sees the end of its input
  // once the test closes its side.
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  int streams[3] = {-1, -1, -1};  // the copy's 0, 1 and 2; -1 keeps the test's own
  if (options.streams == Streams::talk) {
    if (pipe2(input, O_CLOEXEC) == -1 || pipe2(output, O_CLOEXEC) == -1) {
      closeEach({input[0], input[1], output[0], output[1]});
      return;
    }
    streams[0] = input[0];
    streams[1] = output[1];
  } else {
    streams[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    streams[1] = open(outputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    streams[2] = options.streams == Streams::captureTogether
                     ? streams[1]
                     : open(errorsPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (streams[0] == -1 || streams[1] == -1 || streams[2] == -1) {
      closeEach({streams[0], streams[1], streams[2] == streams[1] ? -1 : streams[2]});
      return;
    }
  }
  const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();
  const pid_t parent = getpid();
  std::cout.flush();
  std::fflush(nullptr);  // else a copy that writes would write what the test has buffered again
  const pid_t pid = fork();
  if (pid == 0) {
    const auto fail = [report] {
      const int error = errno;
      if (report != -1) (void)!write(report, &error, sizeof error);
      _exit(127);
    };
#ifdef __linux__
    // Killed with the test, whatever way the test ends; a test that ended already is gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
#endif
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] != -1 && dup2(streams[fd], fd) == -1) fail();
    }
    // The test's own ends and the originals: a copy that starts no program would keep them.
    for (const int fd : {input[1], output[0], streams[0], streams[1], streams[2]}) {
      if (fd > 2) close(fd);
    }
    if (directory != nullptr && chdir(directory) != 0) fail();
    inChild();
    fail();
  }
  closeEach({streams[0], streams[1], streams[2] == streams[1] ? -1 : streams[2]});
  if (pid == -1) {
    closeEach({input[1], output[0]});
    return;
  }
  pid_ = pid;
  toChild_ = input[1];
  fromChild_ = output[0];
}

void ChildProcess::start(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options) {
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argvText);
  std::vector<std::string> variables = environmentWith(options.environment);
  std::vector<char*> envp = pointersTo(variables);

  // The copy reports through this pipe why the program did not start; its end closes unread
  // once the program runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) == -1) return;
  forkWith(
      options, [&] { execve(path.c_str(), argv.data(), envp.data()); }, report[1]);
  close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n == -1 && errno == EINTR);
  close(report[0]);
  if (n > 0 && started()) {  // the copy ended at once: reaped, and never reported as started
    while (waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
    }
    pid_ = 0;
    closeAll();
  }
}

ChildProcess::ChildProcess(const std::function<int()>& body, const ChildOptions& options) {
  if (!prepare(options)) return;
  forkWith(
      options,
      [&] {
        int code = 125;  // what a body that throws ends with
        try {
          code = body();
        } catch (...) {
        }
        std::cout.flush();
        std::fflush(nullptr);
        _exit(code);
      },
      -1);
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

bool ChildProcess::readable(std::chrono::milliseconds limit) {
  pollfd wanted{fromChild_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int n = poll(&wanted, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n != -1 || errno != EINTR) return n != 0;  // a failure is for the read to report
  }
}

long ChildProcess::readSome(char* buffer, unsigned long size) {
  for (;;) {
    const ssize_t n = read(fromChild_, buffer, size);
    if (n == -1 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace kavory::testing
