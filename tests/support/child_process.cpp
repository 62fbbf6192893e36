/*
 * Holds the waiting, line splitting and clean-up that both systems share, on top of the few calls
 * each supplies, such as readSome and collectExit. A command goes out as one line, and reply()
 * gathers bytes in pending_ until a newline completes the answer. The end of a program is found by
 * polling collectExit, which fills exitCode_; the waiting calls and kill() go by that value.
 */
#include "tests/support/child_process.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavory::testing {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Text mode: a Windows program's "\r\n" reads as "\n".
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options) {
  // Without its scratch directory a capturing program is not started: pid_ stays 0 and started()
  // is false.
  if (prepare(options)) start(path, args, options);
}

ChildProcess::~ChildProcess() {
  // Killed and reaped before its files go, so that it cannot write into the directory while that
  // is removed.
  kill();
  closeAll();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

bool ChildProcess::prepare(const ChildOptions& options) {
  return options.streams == Streams::talk || makeScratchDirectory();
}

std::string ChildProcess::outputPath() const { return directory_ + "/out"; }
std::string ChildProcess::errorsPath() const { return directory_ + "/err"; }

std::string ChildProcess::ask(const std::string& command) { return send(command) ? reply() : ""; }

bool ChildProcess::send(const std::string& command) { return started() && writeAll(command + "\n"); }

std::string ChildProcess::reply(std::optional<std::chrono::milliseconds> limit) {
  const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    // One read may bring several lines: of "a\nb\n" this call returns "a" and leaves "b\n" for the
    // next, which then needs no read.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // A Windows program's text-mode output, also when it runs under Wine for a Linux test.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!started()) return "";
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A line that has come only in part stays in pending_, so a later reply() completes it.
      if (left.count() <= 0 || !readable(left)) return "";
    }
    char buffer[4096];
    const long n = readSome(buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::output() const { return directory_.empty() ? "" : readFile(outputPath()); }
std::string ChildProcess::errors() const { return directory_.empty() ? "" : readFile(errorsPath()); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    // Whatever it wrote before it ended is in the file by now.
    if (!started() || collectExit(false)) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ChildProcess::kill() {
  // A reaped program's id may already belong to another process, so nothing is sent to it.
  if (!started() || exitCode_) return;
  terminate();
  collectExit(true);
}

bool ChildProcess::running() { return !exitWithin(std::chrono::milliseconds(0)); }

std::optional<ExitCode> ChildProcess::exitWithin(std::chrono::milliseconds limit) {
  if (!started()) return kNeverStarted;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The end is checked before the time, so a limit of 0, as running() passes, still gets one
  // check.
  while (!collectExit(false)) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exitCode_;
}

ExitCode ChildProcess::wait(std::chrono::milliseconds limit) {
  if (const std::optional<ExitCode> code = exitWithin(limit)) return *code;
  kill();
  // Set by the kill above: 137 (128 + 9) on Linux, or the program's own code if it ended just
  // before the signal.
  return *exitCode_;
}

ExitCode ChildProcess::finish(std::chrono::milliseconds limit) {
  closeInput();
  return wait(limit);
}

}  // namespace kavory::testing
