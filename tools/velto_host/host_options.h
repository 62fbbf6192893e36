// velto_host's own command line:
//   velto_host [--dir HOSTDIR] [--plugin PATH] [--json] [--timeout SECONDS] [--script FILE | -] [COMMAND ...]
#pragma once

#include <string>
#include <vector>

namespace velto::host {

struct HostOptions {
  std::string hostDir;  // empty: stay in the working directory
#if defined(_WIN32)
  std::string pluginPath = "Plugin/Kavory.dll";
#else
  std::string pluginPath = "Plugin/Kavory.so";
#endif
  bool pluginPathGiven = false;  // given paths are taken from where the host was started
  bool json = false;
  double timeoutSeconds = 30;
  std::string scriptPath;             // "-": standard input
  std::vector<std::string> commands;  // one whole command line each
  bool help = false;
};

// False with `error` set when the arguments do not fit.
bool parseHostOptions(const std::vector<std::string>& arguments, HostOptions& options, std::string& error);

extern const char* const kHostUsage;

}  // namespace velto::host
