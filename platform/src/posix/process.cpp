// Processes on Linux, read from /proc.
#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads a whole file; /proc files report no size, so this reads to the end.
bool readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return n == 0;
    }
  }
}

std::string readLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n == -1) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut: try again with more room
  }
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value of a "Key:\tvalue" line of /proc/PID/status.
std::string statusField(const std::string& status, const std::string& key) {
  const std::string prefix = key + ":";
  for (std::size_t line = 0; line < status.size();) {
    std::size_t end = status.find('\n', line);
    if (end == std::string::npos) end = status.size();
    if (status.compare(line, prefix.size(), prefix) == 0) {
      std::size_t value = line + prefix.size();
      while (value < end && (status[value] == ' ' || status[value] == '\t')) ++value;
      return status.substr(value, end - value);
    }
    line = end + 1;
  }
  return {};
}

// The executable's file name: the link /proc/PID/exe when we may read it (its name is not cut
// like /proc/PID/comm), else argv[0]. Empty for a process that has ended.
std::string processExecutableName(const std::string& procDir) {
  std::string exe = readLink(procDir + "/exe");
  if (!exe.empty()) {
    // A running program whose file was replaced or removed is still that program.
    static const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    return baseName(exe);
  }
  std::string cmdline;
  if (!readWholeFile(procDir + "/cmdline", cmdline)) return {};
  return baseName(cmdline.substr(0, cmdline.find('\0')));
}

// In the first child of startDetached: leaves the caller's session, forks the program's
// process and ends, so that the program is nobody's child. Only async-signal-safe calls: the
// caller may have other threads. A failure is written to `reportFd`; a successful exec closes
// it (it is close-on-exec), which the caller reads as success.
[[noreturn]] void reportLaunchFailure(int reportFd, int error) {
  while (::write(reportFd, &error, sizeof error) == -1 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void launchDetached(char* const argv[], int reportFd) {
  const auto fail = [reportFd](int error) { reportLaunchFailure(reportFd, error); };
  if (::setsid() == -1) fail(errno);
  const pid_t program = ::fork();
  if (program == -1) fail(errno);
  if (program != 0) ::_exit(0);

  // A fresh program starts with no blocked or ignored signals, whatever the caller chose.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &fallback, nullptr);

  // Only standard input, output and error pass to the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == -1) fail(errno);
  ::execve(argv[0], argv, environ);
  reportLaunchFailure(reportFd, errno);
}

}  // namespace

ProcessId currentProcessId() { return static_cast<ProcessId>(::getpid()); }

bool isProcessAlive(ProcessId pid) {
  if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX)) return false;
  std::string status;
  if (readWholeFile("/proc/" + std::to_string(pid) + "/status", status)) {
    // /proc also answers for thread ids; only a thread group leader is a process.
    if (statusField(status, "Tgid") != std::to_string(pid)) return false;
    const std::string state = statusField(status, "State");
    return !state.empty() && state[0] != 'Z' && state[0] != 'X';
  }
  if (errno == ENOENT || errno == ESRCH) return false;
  // /proc hides the process from us (hidepid): at least tell whether it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<ProcessId> findProcessByName(const std::string& executableName) {
  if (executableName.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<ProcessId> found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > INT_MAX) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    // Another user's process is none of ours: its shared objects are closed to us.
    struct stat owner {};
    if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
    if (processExecutableName(dir) == executableName && isProcessAlive(static_cast<ProcessId>(pid))) {
      found = static_cast<ProcessId>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool startDetached(const std::string& path, const std::vector<std::string>& arguments, int& error) {
  error = 0;
  // Prepared before fork: the children may not allocate.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) == -1) {
    error = errno;
    return false;
  }
  const pid_t child = ::fork();
  if (child == -1) {
    error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    launchDetached(argv.data(), report[1]);
  }
  ::close(report[1]);
  // The first child ends at once; reaping it leaves no zombie. ECHILD means the caller
  // ignores SIGCHLD and the system reaped it already.
  while (::waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
  int childError = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childError, sizeof childError)) == -1 && errno == EINTR) {
  }
  const int readError = errno;
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    error = childError;
    return false;
  }
  if (n == -1) {
    error = readError;
    return false;
  }
  return true;
}

std::string executablePath() { return readLink("/proc/self/exe"); }

}  // namespace platform
