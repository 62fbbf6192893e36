/*
 * Starts a Python WebSocket server as a child process and learns its port from the first line it
 * prints. Two pipes connect them: the child's output carries that line, and its input stays open
 * for as long as the server is wanted. When a step fails, the constructor leaves port_ at 0 and a
 * reason in error_, so callers check running() before they use url().
 */
#include "websocket_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace tessel::net::testing_support {

namespace {
constexpr const char* python = "/usr/bin/python3";
constexpr int startup_timeout_ms = 15000;

// The first line the server prints, or "" when none comes in time.
std::string read_first_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 512) {
    pollfd p{fd, POLLIN, 0};
    // The timeout restarts for each byte. On a timeout or end of file the text read so far is
    // returned.
    if (poll(&p, 1, startup_timeout_ms) <= 0) break;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}
}  // namespace

websocket_test_server::websocket_test_server(const server_options& options) {
  std::vector<std::string> args = {python, WEBSOCKET_TEST_SERVER_SCRIPT, "--port", std::to_string(options.port)};
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  if (options.ignore_protocol) args.emplace_back("--ignore-protocol");
  std::vector<char*> argv;
  // These pointers refer into args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Without this the child would hold the write end of its own input and never see it close.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int spawned = posix_spawn(&pid_, python, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent kept this write end open, a child that died silently would cost the full
  // timeout instead of giving end of file.
  close(out[1]);
  stdin_fd_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    close(out[0]);
    error_ = "cannot start " + std::string(python);
    return;
  }
  const std::string line = read_first_line(out[0]);
  close(out[0]);
  // "PORT 8765" gives 8765; another line, such as a startup error, becomes the reason.
  if (line.rfind("PORT ", 0) == 0) {
    port_ = std::stoi(line.substr(5));
  } else {
    error_ = line.empty() ? "the test server printed nothing" : line;
  }
}

websocket_test_server::~websocket_test_server() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server ends when its input closes
  if (pid_ > 0) {
    // Also runs for a server that started but reported no port; waitpid() then reaps it so that no
    // zombie stays behind.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string websocket_test_server::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // sin_port stays 0, so bind() picks a free port and getsockname() reads it back. The socket
  // never listens, and 0 is returned if either call fails.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace tessel::net::testing_support
