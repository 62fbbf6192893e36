// Processes: identity, liveness, finding and starting programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using ProcessId = std::uint32_t;

ProcessId currentProcessId();

// True while the process exists and has not ended (a zombie counts as ended).
bool isProcessAlive(ProcessId pid);

// The id of a running process whose executable's file name is `executableName`
// (a file name, not a path: "velto_websocket_proxy" here, "velto_websocket_proxy.exe"
// on Windows). Names longer than the kernel's short process name are compared in full.
// Only processes of this user (on Windows: of this logon session) are looked at, since only
// they share this process's named objects.
std::optional<ProcessId> findProcessByName(const std::string& executableName);

// Starts `path` detached from the caller: its own session, the given arguments after its own
// name (each one word, whatever blanks or quotes it holds), no inherited descriptors beyond
// standard input, output and error, the caller's environment and working directory, and
// nobody needs to wait for it. False with the system error number in `error` when it could
// not be started (including a path that cannot be executed).
bool startDetached(const std::string& path, const std::vector<std::string>& arguments, int& error);
inline bool startDetached(const std::string& path, int& error) { return startDetached(path, {}, error); }

// Full path of the running executable.
std::string executablePath();

}  // namespace platform
