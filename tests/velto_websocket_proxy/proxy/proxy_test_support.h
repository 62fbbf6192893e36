// What every proxy test sets up: a brokerage simulator on a loopback port whose stream the
// proxy connects to, a proxy program started in a scratch directory of its own, and test
// client processes (proxy_test_client) that speak the protocol to it.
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

std::string readFile(const std::string& path);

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

// A program run by a test, killed with the test however the test ends. Its standard output
// and error go to a file.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // the program's path first
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of the test's
    std::string directory;  // its working directory
    std::string output;     // the file for its standard output and error
  };
  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status (-1 as the program returned it, not 255) once it ended within `timeout`.
  std::optional<int> waitExit(Millis timeout);
  bool running();
  void signal(int number);
  // What it printed.
  std::string console() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

// kavory_sim with its ticker off, so that the stream carries only what a test sends.
class Simulator {
 public:
  // Its output goes to `output`. With a certificate and key it serves https and wss.
  explicit Simulator(const std::string& output, const std::string& tls_cert = "", const std::string& tls_key = "");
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
  ChildProcess process_;
  int port_ = 0;
  bool tls_ = false;
};

// One run of the proxy program; its console output goes to console.txt in `directory`.
class ProxyProcess : public ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string directory;  // its working directory
    std::string program = VELTO_WEBSOCKET_PROXY;  // a copy elsewhere looks for cert.pem there
  };
  explicit ProxyProcess(const Options& options);
};

// A test client process and its commands.
class Client {
 public:
  Client();
  // The command's reply line.
  std::string ask(const std::string& command) { return process_.ask(command); }
  pid_t pid() const { return process_.pid(); }
  void kill() { process_.kill(); }

  // attach + register "Kavory"; the proxy's pid, 0 on failure.
  unsigned registerWithProxy();
  // open; the websocket id, 0 on failure.
  unsigned openWebsocket(const std::string& url);

 private:
  kavory::testing::ChildProcess process_;
};

// The words of a reply line, and its first word ("" for an empty line).
std::vector<std::string> words(const std::string& line);
std::string firstWord(const std::string& line);

// The proxy program, its log level "info" unless `args` say otherwise, with a broadcast
// queue of 1 MiB so that it starts fast. Tests that run a proxy never run in parallel: the
// shared-memory names are fixed.
ProxyProcess::Options proxyOptions(const std::string& directory, std::vector<std::string> args = {});

std::string proxyLogPath(const ScratchDir& dir);

}  // namespace velto::websocket::testing
