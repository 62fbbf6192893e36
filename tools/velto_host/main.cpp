// velto_host: a command-line trading host that loads a broker plugin and drives it the way the
// Velto host does. See README.md beside this file for the commands and their results.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "platform/utf8_paths.h"
#include "tools/velto_host/command_parser.h"
#include "tools/velto_host/host_callbacks.h"
#include "tools/velto_host/host_options.h"
#include "tools/velto_host/http_transfers.h"
#include "tools/velto_host/output.h"
#include "tools/velto_host/plugin_binding.h"
#include "tools/velto_host/session.h"
#include "tools/velto_host/standard_output.h"
#include "tools/velto_host/terminal_spinner.h"

namespace {

using namespace velto::host;

constexpr int kExitOk = 0;
constexpr int kExitCommandFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoPlugin = 3;
constexpr int kExitInterrupted = 130;

struct RunOutcome {
  bool failed = false;
  bool interrupted = false;
};

class CommandRunner {
 public:
  CommandRunner(Session& session, Output& output) : session_(session), output_(output) {}

  // Runs one line; false when it asks to end the session.
  bool runLine(const std::string& line, bool echo) {
    ParsedLine parsed = parseCommandLine(line);
    if (parsed.empty) return true;
    if (echo) output_.echo(parsed.shown);
    if (!parsed.command) {
      output_.result(CommandResult::failure(parsed.word.empty() ? "invalid" : parsed.word, parsed.error));
      outcome_.failed = true;
      return true;
    }
    if (parsed.command->kind == CommandKind::Quit) return false;
    const CommandResult result = session_.run(*parsed.command);
    output_.result(result);
    if (!result.ok) outcome_.failed = true;
    return true;
  }

  // Lines from a list, a script or a pipe: a Ctrl-C stops the rest.
  template <typename NextLine>
  void runBatch(NextLine nextLine) {
    std::string line;
    while (nextLine(line)) {
      if (!runLine(line, true)) break;
      if (platform::interruptRequested()) {
        output_.liveLine("interrupted: the remaining commands are not run");
        outcome_.interrupted = true;
        break;
      }
    }
  }

  // The prompt: a Ctrl-C ends the command that runs, not the session.
  void runInteractive() {
    output_.liveLine("velto_host: type help for the commands, quit or Ctrl-D to end");
    std::string line;
    for (;;) {
      output_.prompt("velto> ");
      if (!std::getline(std::cin, line)) {
        output_.liveLine("");  // Ctrl-D leaves the cursor behind the prompt
        break;
      }
      platform::clearInterrupt();  // a Ctrl-C typed at the prompt must not abort the next command
      if (!runLine(line, false)) break;
      if (platform::interruptRequested()) output_.liveLine("interrupted");
      platform::clearInterrupt();
    }
  }

  const RunOutcome& outcome() const { return outcome_; }

 private:
  Session& session_;
  Output& output_;
  RunOutcome outcome_;
};

int usageError(const std::string& error) {
  std::fprintf(stderr, "velto_host: %s\n%s", error.c_str(), kHostUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  HostOptions options;
  std::string error;
  if (!parseHostOptions(platform::programArguments(argc, argv), options, error)) return usageError(error);
  if (options.help) {
    std::fputs(kHostUsage, stdout);
    for (const auto& line : commandSummary()) std::printf("%s\n", line.c_str());
    return kExitOk;
  }

  // Paths that the user gave are taken from where the host was started; the default plugin path
  // lies below the host directory.
  std::error_code failure;
  // Every name is UTF-8 text, and is opened by its wide form on Windows.
  std::string pluginPath = options.pluginPath;
  if (options.pluginPathGiven) pluginPath = platform::utf8Of(fs::absolute(platform::pathFromUtf8(pluginPath), failure));
  std::ifstream script;
  if (!options.scriptPath.empty() && options.scriptPath != "-") {
    script.open(platform::pathFromUtf8(options.scriptPath));
    if (!script) return usageError("cannot read the script " + options.scriptPath);
  }
  if (!options.hostDir.empty()) {
    fs::current_path(platform::pathFromUtf8(options.hostDir), failure);
    if (failure)
      return usageError("cannot change into the host directory " + options.hostDir + ": " + failure.message());
  }
  if (!options.pluginPathGiven)
    pluginPath = platform::utf8Of(fs::absolute(platform::pathFromUtf8(pluginPath), failure));

  std::FILE* out = options.json ? takeStandardOutput() : stdout;
  platform::watchInterrupts();
  HttpSettings http;
  // At least 1 ms: libcurl reads a limit of 0 as no limit at all.
  http.timeout = std::chrono::milliseconds(std::max(1LL, std::llround(options.timeoutSeconds * 1000.0)));
  auto transfers = makeHttpTransfers(http);
  TerminalSpinner spinner(TerminalSpinner::standardErrorIsTerminal());
  Output output(out, options.json, &spinner);
  installHostServices({transfers.get(), &output, &spinner});

  int status = kExitOk;
  {
    PluginBinding plugin;
    if (!plugin.load(pluginPath, error)) {
      output.result(CommandResult::failure("open", "cannot load the plugin " + pluginPath + ": " + error));
      installHostServices({});
      return kExitNoPlugin;
    }
    Session session(plugin, output);
    output.result(session.open(pluginPath));

    CommandRunner runner(session, output);
    if (!options.commands.empty()) {
      std::size_t next = 0;
      runner.runBatch([&](std::string& line) {
        if (next == options.commands.size()) return false;
        line = options.commands[next++];
        return true;
      });
    } else if (options.scriptPath == "-") {
      runner.runBatch([](std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); });
    } else if (!options.scriptPath.empty()) {
      runner.runBatch([&script](std::string& line) { return static_cast<bool>(std::getline(script, line)); });
    } else if (standardInputIsTerminal()) {
      runner.runInteractive();
    }

    platform::clearInterrupt();  // the logout must not be aborted by the Ctrl-C that ended the commands
    if (auto logout = session.logoutIfNeeded()) output.result(*logout);
    plugin.unload();

    if (runner.outcome().interrupted) {
      status = kExitInterrupted;
    } else if (runner.outcome().failed) {
      status = kExitCommandFailed;
    }
  }
  installHostServices({});
  std::fflush(out);
  return status;
}
