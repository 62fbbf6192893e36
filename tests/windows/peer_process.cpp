/*
 * Runs a second process whose standard input and output are pipes held by this side, and trades
 * text lines with it. The constructor makes the pipes and starts the process, send() writes a
 * line, and reply() takes one out of the bytes collected in pending_. Both kill() and finish()
 * clear process_ once the process has ended, so a later call or the destructor does not touch a
 * closed handle.
 */
#include "peer_process.h"

namespace platform::windows_testing {

namespace {

// The count that comes back includes the terminator, hence n - 1: a two-byte "é" gets a buffer of
// 3, n is 2 and one character remains. A failed conversion gives an empty string.
std::wstring widen(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return wide;
}

}  // namespace

std::string peerPath() { return WINDOWS_TEST_PEER; }

PeerProcess::PeerProcess(const std::string& path, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE peerInput = nullptr, peerOutput = nullptr;
  if (!::CreatePipe(&peerInput, &toPeer_, &inheritable, 0)) return;
  if (!::CreatePipe(&fromPeer_, &peerOutput, &inheritable, 0)) return;
  // Only the peer's ends pass to it.
  ::SetHandleInformation(toPeer_, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(fromPeer_, HANDLE_FLAG_INHERIT, 0);

  std::wstring commandLine = L"\"" + widen(path) + L"\"";
  for (const std::string& arg : args) commandLine += L" \"" + widen(arg) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = peerInput;
  startup.hStdOutput = peerOutput;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  // Handle inheritance must be on for the peer to get its pipe ends. Our copies of those ends are
  // closed afterwards, started or not, since an open write end here would keep reply() from ever
  // seeing the end of the output.
  if (::CreateProcessW(widen(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &started)) {
    ::CloseHandle(started.hThread);
    process_ = started.hProcess;
    pid_ = started.dwProcessId;
  }
  ::CloseHandle(peerInput);
  ::CloseHandle(peerOutput);
}

PeerProcess::~PeerProcess() {
  if (process_ != nullptr) kill();
  if (toPeer_ != nullptr) ::CloseHandle(toPeer_);
  if (fromPeer_ != nullptr) ::CloseHandle(fromPeer_);
}

std::string PeerProcess::ask(const std::string& command) { return send(command) ? reply() : ""; }

bool PeerProcess::send(const std::string& command) {
  const std::string line = command + "\n";
  DWORD written = 0;
  return toPeer_ != nullptr && ::WriteFile(toPeer_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

// A read may bring part of a line or several lines. With "ok\r\nok 5" pending, this returns "ok"
// and keeps "ok 5" for the next call.
std::string PeerProcess::reply() {
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buffer[4096];
    DWORD n = 0;
    if (fromPeer_ == nullptr || !::ReadFile(fromPeer_, buffer, sizeof buffer, &n, nullptr) || n == 0) return "";
    pending_.append(buffer, n);
  }
}

// Termination only begins with the call, so the wait is what makes the process gone on return.
void PeerProcess::kill() {
  if (process_ == nullptr) return;
  ::TerminateProcess(process_, 9);
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
  process_ = nullptr;
}

// A peer that ignores the end of its input for 30 seconds is terminated, and the result is then 9.
// Without a process the result is 0.
DWORD PeerProcess::finish() {
  if (toPeer_ != nullptr) {
    ::CloseHandle(toPeer_);
    toPeer_ = nullptr;
  }
  DWORD code = 0;
  if (process_ != nullptr) {
    if (::WaitForSingleObject(process_, 30000) == WAIT_TIMEOUT) ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
    ::GetExitCodeProcess(process_, &code);
    ::CloseHandle(process_);
    process_ = nullptr;
  }
  return code;
}

}  // namespace platform::windows_testing
