// Runs websocket_test_server.py on 127.0.0.1 for one test and stops it afterwards.
#pragma once

#include <string>

#include "tests/support/child_process.h"

namespace tessel::net::testing_support {

struct server_options {
  int port = 0;           // 0: any free port
  std::string cert_file;  // TLS when set
  std::string key_file;
  bool ignore_protocol = false;
};

class websocket_test_server {
 public:
  explicit websocket_test_server(const server_options& options = {});
  ~websocket_test_server();
  websocket_test_server(const websocket_test_server&) = delete;
  websocket_test_server& operator=(const websocket_test_server&) = delete;

  // False with a reason in error() when the server did not come up.
  bool running() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path) const;

 private:
  kavory::testing::ChildProcess process_;  // it ends when its input closes
  int port_ = 0;
  std::string error_;
};

// A port on 127.0.0.1 on which nothing listens (at the time of the call).
int unused_port();

}  // namespace tessel::net::testing_support
