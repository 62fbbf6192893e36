// NOGDI: windows.h would otherwise define names that the tests' own headers use.
#define NOGDI
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "tests/support/child_process.h"

namespace kavory::testing {

namespace {

// UTF-8 to UTF-16. One unit per byte plus the NUL is enough room, as no UTF-8 sequence turns into
// more UTF-16 units than it has bytes. The length -1 makes the call convert and count the NUL too:
// "abc" gives n = 4 and a text of 3. A failed conversion gives 0 and so an empty text.
std::wstring widen(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return wide;
}

// The search starts at 1 because Windows keeps entries whose name itself begins with '=', such as
// "=C:=C:\dir"; its name is "=C:", not an empty text.
std::wstring nameOf(const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); }

// The test's environment with `extra` set on top, as CreateProcessW takes it: sorted by name
// without regard to case, each entry ended by a NUL and the block by one more.
std::wstring environmentBlockWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : extra) entries.push_back(widen(name) + L"=" + widen(value));
  wchar_t* own = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = own; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring name = nameOf(entry);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& variable) {
      return _wcsicmp(widen(variable.first).c_str(), name.c_str()) == 0;
    });
    if (!replaced) entries.emplace_back(entry);
  }
  if (own != nullptr) ::FreeEnvironmentStringsW(own);
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(nameOf(a).c_str(), nameOf(b).c_str()) < 0;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

// The handle is inheritable, so the program can use it as a standard stream. Sharing for reading
// lets the test look at an output file while the program still writes it. A failure comes back as
// INVALID_HANDLE_VALUE, not as null.
HANDLE openInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Wine's ntdll names its version; Windows' has no such entry.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Takes both values that stand for "no handle". Setting the handle to null makes a second call
// harmless and tells writeAll() and readSome() that the pipe is gone.
void closeHandle(void*& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

bool ChildProcess::makeScratchDirectory() {
  static int counter = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id keeps test programs that run side by side apart, the counter the directories
    // made within one of them.
    const std::filesystem::path path =
        base / ("kavory_child_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(counter++));
    std::error_code error;
    // A directory that already exists gives false without an error, and the loop tries the next
    // number; a real error ends it below.
    if (std::filesystem::create_directory(path, error)) {
      directory_ = path.string();
      return true;
    }
    if (error) return false;
  }
  return false;
}

void ChildProcess::start(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options) {
  void* childInput = nullptr;
  void* childOutput = nullptr;
  void* childErrors = nullptr;
  if (options.streams == Streams::talk) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!::CreatePipe(&childInput, &toChild_, &inheritable, 0)) return;
    if (!::CreatePipe(&fromChild_, &childOutput, &inheritable, 0)) {
      closeHandle(childInput);
      return;
    }
    // Only the program's ends pass to it, so that it sees the end of its input once the test
    // closes its side.
    ::SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
    childErrors = ::GetStdHandle(STD_ERROR_HANDLE);
  } else {
    childInput = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    childOutput = openInheritable(widen(outputPath()), GENERIC_WRITE, CREATE_ALWAYS);
    childErrors = options.streams == Streams::captureTogether
                      ? childOutput
                      : openInheritable(widen(errorsPath()), GENERIC_WRITE, CREATE_ALWAYS);
  }

  std::wstring commandLine = L"\"" + widen(path) + L"\"";
  for (const std::string& arg : args) commandLine += L" \"" + widen(arg) + L"\"";
  std::wstring environment;
  if (!options.environment.empty()) environment = environmentBlockWith(options.environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  startup.hStdError = childErrors;
  PROCESS_INFORMATION started{};
  const std::wstring directory = widen(options.directory);
  // Now and then, on a loaded machine, Wine fails to create a process at all (as it fails the
  // programs that wine-run starts again): the program never ran, so it is started again, at most
  // twice, with a line that says so. On Windows a failure stands.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(widen(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         environment.empty() ? nullptr : environment.data(),
                         directory.empty() ? nullptr : directory.c_str(), &startup, &started)) {
      ::CloseHandle(started.hThread);
      process_ = started.hProcess;
      pid_ = started.dwProcessId;
      break;
    }
    const DWORD error = ::GetLastError();
    const bool again = underWine() && attempt < 3;
    std::fprintf(stderr, "child_process: %s could not be started (error %lu, attempt %d)%s\n", path.c_str(),
                 static_cast<unsigned long>(error), attempt, again ? " under Wine; starting it again" : "");
    if (!again) break;
    ::Sleep(1000);
  }
  closeHandle(childInput);
  closeHandle(childOutput);
  if (options.streams == Streams::capture) closeHandle(childErrors);  // else the test's own, or the output's
}

// Gives true once the exit code is known and keeps the code, so later calls need no handle.
// Without `block` the wait has a timeout of 0 and only polls.
bool ChildProcess::collectExit(bool block) {
  if (exitCode_) return true;
  if (process_ == nullptr) {
    exitCode_ = kNeverStarted;
    return true;
  }
  if (::WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
  DWORD code = kNeverStarted;
  ::GetExitCodeProcess(process_, &code);
  exitCode_ = code;
  // Closed at once: a handle held open would keep the ended process's object alive.
  closeHandle(process_);
  return true;
}

// The second argument becomes the exit code that collectExit() reads afterwards.
void ChildProcess::terminate() { ::TerminateProcess(process_, 9); }

// With the only write end closed, the program reads the rest of its input and then meets the end.
void ChildProcess::closeInput() { closeHandle(toChild_); }

void ChildProcess::closeAll() {
  closeHandle(toChild_);
  closeHandle(fromChild_);
  closeHandle(process_);
}

// WriteFile may take only part of the bytes, so the loop goes on from `done`. A write of nothing
// counts as a failure, or the loop might never end.
bool ChildProcess::writeAll(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD written = 0;
    if (toChild_ == nullptr ||
        !::WriteFile(toChild_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

bool ChildProcess::readable(std::chrono::milliseconds limit) {
  // Anonymous pipes cannot be waited on: looked at every few milliseconds.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DWORD available = 0;
    if (fromChild_ == nullptr || !::PeekNamedPipe(fromChild_, nullptr, 0, nullptr, &available, nullptr) ||
        available > 0) {
      return true;  // bytes, or the end or a failure for the read to report
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    ::Sleep(5);
  }
}

// Gives the number of bytes read, or -1. Reading a pipe whose other end is closed fails in
// ReadFile, so the end of the output gives -1 just as an error does.
long ChildProcess::readSome(char* buffer, unsigned long size) {
  DWORD n = 0;
  if (fromChild_ == nullptr || !::ReadFile(fromChild_, buffer, size, &n, nullptr)) return -1;
  return static_cast<long>(n);
}

}  // namespace kavory::testing
