/*
 * Starts the Python WebSocket server as a child process and learns its port from a line it prints,
 * so that a test can build URLs for it. The constructor does the whole start: the options become
 * command-line flags, and the outcome is left in either port_ or error_.
 */
#include "websocket_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tessel::net::testing_support {

namespace {
constexpr const char* python = "/usr/bin/python3";
constexpr std::chrono::seconds startup_limit(15);

std::vector<std::string> arguments(const server_options& options) {
  std::vector<std::string> args = {WEBSOCKET_TEST_SERVER_SCRIPT, "--port", std::to_string(options.port)};
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  if (options.ignore_protocol) args.emplace_back("--ignore-protocol");
  return args;
}
}  // namespace

websocket_test_server::websocket_test_server(const server_options& options) : process_(python, arguments(options)) {
  if (!process_.started()) {
    error_ = "cannot start " + std::string(python);
    return;
  }
  // With --port 0 the reply is the only way to learn the port: "PORT 8765" loses its first five
  // characters and port_ becomes 8765.
  const std::string line = process_.reply(startup_limit);
  if (line.rfind("PORT ", 0) == 0) {
    port_ = std::stoi(line.substr(5));
  } else {
    error_ = line.empty() ? "the test server printed nothing" : line;
  }
}

websocket_test_server::~websocket_test_server() { process_.finish(std::chrono::seconds(10)); }

std::string websocket_test_server::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  // The address still holds port 0, so bind() lets the kernel choose and getsockname() reads the
  // choice back. If either call fails the result is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace tessel::net::testing_support
