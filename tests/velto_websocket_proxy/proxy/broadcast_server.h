// A websocket server on 127.0.0.1 that sends text frames as fast as its clients take them,
// for the proxy benchmark and the proxy's flood test: it accepts any number of client
// connections and sends the same text frames to all of them, as a market-data stream does.
// Only what those need: the opening handshake, unmasked server frames up to 64 KiB,
// and a reader per connection that throws away what clients send.
//
// Threading: start(), connections(), broadcast() and closeAll() are called from one thread;
// accepting and reading run on the server's own threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::websocket::testing {

class BroadcastServer {
 public:
  BroadcastServer() = default;
  ~BroadcastServer();
  BroadcastServer(const BroadcastServer&) = delete;
  BroadcastServer& operator=(const BroadcastServer&) = delete;

  // Listens on a free port; false when it cannot.
  bool start();
  // Before start(): a text frame each connection gets first, after the handshake (the stream's
  // "authenticated", so that a proxy lets more than one client join the websocket).
  void setGreeting(std::string text) { greeting_ = std::move(text); }
  int port() const { return port_; }
  // Connections that completed the handshake.
  std::size_t connections();
  // Sends `text` as one text frame to every connection; how many got it whole.
  std::size_t broadcast(const std::string& text);
  void closeAll();

 private:
  void acceptLoop();
  std::string greeting_;
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> ready_;            // guarded by lock_
  std::vector<std::thread> readers_;  // guarded by lock_
};

}  // namespace velto::websocket::testing
