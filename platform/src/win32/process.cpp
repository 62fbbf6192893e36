// Processes on Windows: the Toolhelp process list, process handles and CreateProcessW.
#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "wide_text.h"

namespace platform {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// One argument as the C runtime's command-line parser reads it back: quoted when it is empty or
// holds blanks or quotes, a quote escaped by a backslash, and the backslashes before a quote
// (or before the closing quote) doubled.
std::wstring quotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

bool sameNameIgnoringCase(const wchar_t* a, const std::wstring& b) {
  return ::CompareStringOrdinal(a, -1, b.c_str(), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

ProcessId currentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool isProcessAlive(ProcessId pid) {
  if (pid == 0) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    // A process of another user or a protected one exists even though we may not look at it.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return false;
  // STILL_ACTIVE is also a valid exit code; only the handle's state tells an ended process apart.
  return code == STILL_ACTIVE && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::optional<ProcessId> findProcessByName(const std::string& executableName) {
  if (executableName.empty()) return std::nullopt;
  const std::wstring wanted = win32::widen(executableName);
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  // Only a process of this logon session is ours: the shared objects' names are the session's
  // own, so another user's program on a shared machine (a second desktop session) serves
  // nobody here.
  DWORD ownSession = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &ownSession)) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // Windows compares file names without regard to case, and so does this.
    if (!sameNameIgnoringCase(entry.szExeFile, wanted)) continue;
    DWORD session = 0;
    if (!::ProcessIdToSessionId(entry.th32ProcessID, &session) || session != ownSession) continue;
    if (isProcessAlive(entry.th32ProcessID)) {
      return static_cast<ProcessId>(entry.th32ProcessID);
    }
  }
  return std::nullopt;
}

bool startDetached(const std::string& path, const std::vector<std::string>& arguments, int& error) {
  error = 0;
  std::wstring program = win32::widen(path);
  for (wchar_t& c : program) c = c == L'/' ? L'\\' : c;
  // The program's own name first; quoted, a path with blanks stays one word.
  std::wstring commandLine = L"\"" + program + L"\"";
  for (const std::string& argument : arguments) commandLine += L" " + quotedArgument(win32::widen(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // No console, no handles of ours, its own process group (a Ctrl-C of the caller's console
  // does not reach it); the caller's environment and working directory.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &started)) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  // Nobody waits for it.
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

std::string executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return win32::narrow(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);  // cut: try again with more room
  }
}

}  // namespace platform
