// What every proxy test sets up: a brokerage simulator on a loopback port whose stream the
// proxy connects to, a proxy program started in a scratch directory of its own, and test
// client processes (proxy_test_client) that speak the protocol to it.
//
// The programs are the build's own, or Windows builds of them run under Wine: with
// VELTO_PROXY_TEST_WINE naming the wine command (and WINEPREFIX its prefix),
// VELTO_PROXY_TEST_PROXY and VELTO_PROXY_TEST_CLIENT name the proxy and the client programs.
// Ids in the tests are then the ones the programs know themselves by (Windows process ids).
//
// Everything started here is killed when its object is destroyed, also when a test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace velto::websocket::testing {

using Millis = std::chrono::milliseconds;

// Polls `done` every few milliseconds until it holds or `timeout` passed.
bool waitUntil(Millis timeout, const std::function<bool()>& done);

// A file's text (with Windows' line ends as "\n" under Wine).
std::string readFile(const std::string& path);

// The programs under test, and whether they run under Wine.
std::string proxyProgram();
std::string clientProgram();
bool underWine();

// Held while a test runs a proxy. The proxy's shared-memory names are fixed, so two tests
// with proxies must never overlap: not within one ctest run (RESOURCE_LOCK does that) nor
// across runs in different build directories of the same machine.
class ProxyMachineLock {
 public:
  ProxyMachineLock();  // waits for the lock
  ~ProxyMachineLock();
  ProxyMachineLock(const ProxyMachineLock&) = delete;
  ProxyMachineLock& operator=(const ProxyMachineLock&) = delete;

 private:
  int fd_ = -1;
};

// A directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string make(const std::string& relative) const;  // creates it (and parents), returns its path

 private:
  std::string path_;
};

// A program run by a test, its standard output and error in one file, as its console shows
// them. Under Wine the Windows program runs in a process of its own beside the one started
// (Wine's loader): a mark in its environment finds it, so that a signal reaches the program and
// nothing of it outlives the test.
class ConsoleProgram {
 public:
  struct Options {
    std::vector<std::string> argv = {};                                 // the program's path first
    std::vector<std::pair<std::string, std::string>> environment = {};  // set on top of the test's
    std::string directory = {};                                         // its working directory; "" for the test's own
  };
  explicit ConsoleProgram(const Options& options);
  ~ConsoleProgram();
  ConsoleProgram(const ConsoleProgram&) = delete;
  ConsoleProgram& operator=(const ConsoleProgram&) = delete;

  pid_t pid() const { return process_.pid(); }  // the process this test started (under Wine, Wine's loader)
  // Its exit status once it ended within `timeout` (a program's -1 is 255).
  std::optional<int> waitExit(Millis timeout) { return process_.exitWithin(timeout); }
  bool running() { return process_.running(); }
  void signal(int number);  // to the program itself, also under Wine
  // What it printed.
  std::string console() const;

 private:
  // Under Wine, the processes of the program besides the one started.
  std::vector<pid_t> wineProcesses() const;

  std::string mark_;
  kavory::testing::ChildProcess process_;
};

// kavory_sim with its ticker off, so that the stream carries only what a test sends.
class Simulator {
 public:
  // With a certificate and key it serves https and wss.
  explicit Simulator(const std::string& tls_cert = "", const std::string& tls_key = "");
  bool ready() const { return port_ != 0; }
  std::string streamUrl(const std::string& path = "/v2/iex") const;  // ws:// or wss://
  int port() const { return port_; }

  // Control calls; the reply body ("" when the call failed).
  std::string get(const std::string& path) const;
  std::string post(const std::string& path, const std::string& json) const;

  std::size_t streamConnections() const;
  // Texts the stream's clients sent, oldest first.
  std::vector<std::string> receivedTexts() const;
  // Sends `text` as one frame to every stream connection; how many got it.
  int sendToAll(const std::string& text) const;
  // Closes every stream connection with a close frame.
  int dropAll() const;

 private:
  ConsoleProgram process_;
  int port_ = 0;
  bool tls_ = false;
};

// One run of the proxy program.
class ProxyProcess : public ConsoleProgram {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string directory;                 // its working directory
    std::string program = proxyProgram();  // a copy elsewhere looks for cert.pem there
  };
  explicit ProxyProcess(const Options& options);

  // The id the proxy knows itself by, as it writes it in its log and answers registrations
  // (the process id, or under Wine its Windows one, read from the first line of the log that
  // names it after the start); 0 when none came.
  unsigned selfPid();

 private:
  std::string log_;
  std::size_t logOffset_ = 0;
  unsigned selfPid_ = 0;
};

// A test client process and its commands.
class Client {
 public:
  Client();
  // The command's reply line.
  std::string ask(const std::string& command) { return process_->ask(command); }
  // The id it registers with: its process id, or under Wine its Windows one.
  unsigned pid() const { return pid_; }

  // attach + register "Kavory"; the proxy's pid, 0 on failure.
  unsigned registerWithProxy();
  // open; the websocket id, 0 on failure. A new websocket is authenticated with the
  // simulator's demonstration key unless `authenticate` is false, so that other clients can
  // join it.
  unsigned openWebsocket(const std::string& url, bool authenticate = true);
  // Answers the stream's greeting with kStreamAuth and waits for its confirmation.
  bool authenticateStream(unsigned ws_id);

 private:
  std::unique_ptr<kavory::testing::ChildProcess> process_;
  unsigned pid_ = 0;
};

// The authentication the simulator's stream accepts.
inline constexpr char kStreamAuth[] = R"({"action":"auth","key":"DEMOKEY","secret":"DEMOSECRET"})";

// The words of a reply line, and its first word ("" for an empty line).
std::vector<std::string> words(const std::string& line);
std::string firstWord(const std::string& line);

// The proxy program, its log level "info" unless `args` say otherwise, with a broadcast
// queue of 1 MiB so that it starts fast. Tests that run a proxy never run in parallel: the
// shared-memory names are fixed.
ProxyProcess::Options proxyOptions(const std::string& directory, std::vector<std::string> args = {});

std::string proxyLogPath(const ScratchDir& dir);

}  // namespace velto::websocket::testing
