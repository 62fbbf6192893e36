/*
 * Reads the host's arguments in one pass from left to right into HostOptions, and holds the usage
 * text. Options either set a flag or take a value, and what is not an option is collected as a
 * command. The first argument that does not fit ends the pass with an error, leaving in the
 * options what was set before it.
 */
#include "tools/velto_host/host_options.h"

#include <cmath>
#include <cstdlib>

namespace velto::host {

// The example is quoted as the system's shells take it: a POSIX shell and PowerShell would
// expand $KAVORY_SECRET inside double quotes to nothing, Command Prompt takes no single quotes.
#if defined(_WIN32)
#define KAVORY_LOGIN_EXAMPLE                                                  \
  "e.g. in Command Prompt \"login KEY $KAVORY_SECRET Demo\", in PowerShell\n" \
  "'login KEY $KAVORY_SECRET Demo'"
#else
#define KAVORY_LOGIN_EXAMPLE "e.g. 'login KEY $KAVORY_SECRET Demo'"
#endif

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be local to this source.
const char* const kHostUsage =
    "usage: velto_host [--dir HOSTDIR] [--plugin PATH] [--json] [--timeout SECONDS] [--script FILE | -] [COMMAND ...]\n"
    "Each COMMAND is one whole command line, " KAVORY_LOGIN_EXAMPLE
    "; the command \"help\" lists them.\n"
    "$NAME in place of the key or the secret is the value of the environment variable NAME: set it\n"
    "first, so that the secret appears on no command line. The account type Demo (the default) or\n"
    "Paper selects the paper account, Real or Live the live one, in any case.\n";

bool parseHostOptions(const std::vector<std::string>& arguments, HostOptions& options, std::string& error) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string argument = arguments[i];
    std::string value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at the first '=': "--dir=a=b" gives the value
    // "a=b", and a command containing '=' stays whole.
    if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
      value = argument.substr(argument.find('=') + 1);
      argument = argument.substr(0, argument.find('='));
      inlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= arguments.size()) {
        error = argument + " needs a value";
        return false;
      }
      // Advancing i keeps the loop from reading the value again as an option or command.
      value = arguments[++i];
      return true;
    };

    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--dir") {
      if (!takeValue()) return false;
      options.hostDir = value;
    } else if (argument == "--plugin") {
      if (!takeValue()) return false;
      options.pluginPath = value;
      options.pluginPathGiven = true;
    } else if (argument == "--timeout") {
      if (!takeValue()) return false;
      char* end = nullptr;
      options.timeoutSeconds = std::strtod(value.c_str(), &end);
      // NaN would pass both range comparisons, so isfinite has to refuse it. "30x" fails because
      // strtod stops at the x.
      if (value.empty() || *end != '\0' || !std::isfinite(options.timeoutSeconds) || options.timeoutSeconds <= 0 ||
          options.timeoutSeconds > 86400) {
        error = "--timeout needs a number of seconds above 0, not \"" + value + "\"";
        return false;
      }
    } else if (argument == "--script") {
      if (!takeValue()) return false;
      options.scriptPath = value;
    } else if (argument == "-") {
      options.scriptPath = "-";
    } else if (argument.rfind("--", 0) == 0) {
      error = "unknown option " + argument;
      return false;
    } else {
      options.commands.push_back(arguments[i]);
    }
  }
  // Checked after the loop, so the order of script and commands does not matter.
  if (!options.scriptPath.empty() && !options.commands.empty()) {
    error = "give commands either as arguments or with --script, not both";
    return false;
  }
  return true;
}

}  // namespace velto::host
