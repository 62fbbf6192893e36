/*
 * Runs a program for a test with its output and errors going to files in a temporary directory.
 * Callers poll those files with waitForOutput(), send signals, and collect the exit code with
 * wait(). exitCode_ is the shared state: negative means the child has not been reaped yet, and
 * once it is set no method signals or waits for that pid again. The destructor kills a child that
 * is still running and removes the directory.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velto::host::testing {

namespace {

// Reads the whole file anew on each call; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& environment) {
  char pattern[] = "/tmp/velto_host_test_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  directory_ = pattern;

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Inherited variables that the caller overrides are dropped, so each of those names occurs
    // once: with HOME given, the parent's "HOME=..." is left out and the new one is added below.
    if (environment.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after variables is complete, because growing the vector could move the
  // strings.
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With files instead of pipes the child never blocks on a full pipe, and a test can read the
  // output repeatedly while it runs.
  posix_spawn_file_actions_addopen(&actions, 1, (directory_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (directory_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && exitCode_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::string ChildProcess::output() const { return readFile(directory_ + "/out"); }
std::string ChildProcess::errors() const { return readFile(directory_ + "/err"); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    int status = 0;
    if (exitCode_ >= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
      if (exitCode_ < 0) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The child may have written the text between the check above and its end, so the now final
      // output is searched once more.
      return output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ChildProcess::signal(int number) {
  // After reaping, the system may give the pid to another process, so nothing is sent then.
  if (pid_ > 0 && exitCode_ < 0) ::kill(pid_, number);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (exitCode_ < 0) {
    int status = 0;
    // Past the limit the child is killed and the loop goes on until this call reaps it, so a
    // timeout normally returns 137.
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return exitCode_;
}

std::vector<std::string> jsonLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    // Only the first character is checked, so other log lines drop out but a half-written last
    // line can be included.
    if (!line.empty() && line.front() == '{') lines.push_back(line);
  }
  return lines;
}

}  // namespace velto::host::testing
