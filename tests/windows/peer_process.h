// A second Windows process for the tests, spoken to through its standard input and output, one
// line per command and per reply (see windows_test_peer.cpp for the commands).
#pragma once

// NOGDI: windows.h would otherwise turn the plugin log's level names into numbers.
#define NOGDI
#include <windows.h>

#include <string>
#include <vector>

namespace platform::windows_testing {

class PeerProcess {
 public:
  // Starts `path` with `args`; pid() is 0 when it could not be started.
  PeerProcess(const std::string& path, const std::vector<std::string>& args = {"serve"});
  ~PeerProcess();  // ends the peer if the test did not
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  DWORD pid() const { return pid_; }
  // Sends one command line and returns the reply line ("" when the peer is gone).
  std::string ask(const std::string& command);
  // The two halves of ask(), for commands that several peers should run at once.
  bool send(const std::string& command);
  std::string reply();
  // Ends the peer at once, as a crash would, and waits until it is gone.
  void kill();
  // Closes its input (the peer ends on that) and waits; returns its exit code.
  DWORD finish();

 private:
  HANDLE process_ = nullptr;
  HANDLE toPeer_ = nullptr;
  HANDLE fromPeer_ = nullptr;
  DWORD pid_ = 0;
  std::string pending_;
};

// The peer program, and the file that it names in a report (beside the test program).
std::string peerPath();

}  // namespace platform::windows_testing
