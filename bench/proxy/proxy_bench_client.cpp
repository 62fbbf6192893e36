// One receiving process of the proxy benchmark.
//
//   proxy_bench_client proxy|proxy-parking|direct URL COUNT OUTFILE
//
// "proxy" reads the proxy's broadcast queue as a plugin instance with KavoryIdleWait = 0 does
// (through the proxy tests' client), yielding the processor while there is nothing to read;
// "proxy-parking" as one with KavoryIdleWait = 1: it spins, yields, then sleeps on the queue's
// wake-up until the proxy's next record; "direct" holds a websocket connection of its own on
// the socket library.
// Prints "ready" (via a proxy: "ready PROXY_PID") once messages can arrive, then "done RECEIVED" after COUNT messages
// or a "stop" line on standard input; OUTFILE gets the latency of every message received, in microseconds, as 64-bit
// integers.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_message.h"
#include "client_callback.h"
#include "test_client.h"
#include "websocket_client.h"

namespace {

using velto::websocket::testing::wallClockMicros;

class Latencies {
 public:
  explicit Latencies(std::size_t count) : seen_(count, false) { values_.reserve(count); }
  // Every quote of a frame (one, or an array of them) counts once.
  void record(std::string_view text, std::int64_t received_us) {
    velto::bench::forEachStamp(text, [&](const velto::bench::Stamp& stamp) {
      if (stamp.sequence < 0 || static_cast<std::size_t>(stamp.sequence) >= seen_.size() || seen_[stamp.sequence])
        return;
      seen_[stamp.sequence] = true;
      values_.push_back(received_us - stamp.sent_us);
    });
    received_.store(values_.size());
  }
  std::size_t received() const { return received_.load(); }
  const std::vector<std::int64_t>& values() const { return values_; }

 private:
  std::vector<bool> seen_;
  std::vector<std::int64_t> values_;
  std::atomic<std::size_t> received_{0};
};

class DirectReader : public tessel::net::client_callback_t {
 public:
  DirectReader(const std::string& url, Latencies& latencies)
      : latencies_(latencies), client_(this, url, "", "", -1, true) {}
  ~DirectReader() override { client_.close(); }
  bool connect() { return client_.connect(); }
  bool connected() const { return connected_.load(); }

  void OnConnected() override { connected_.store(true); }
  void OnDisconnected() override { connected_.store(false); }
  void OnError(const char*, std::size_t) override {}
  void OnData(const char* data, std::size_t length, std::size_t remaining) override {
    const std::int64_t now = wallClockMicros();
    partial_.append(data, length);
    if (remaining != 0) return;
    latencies_.record(partial_, now);
    partial_.clear();
  }

 private:
  Latencies& latencies_;
  std::string partial_;
  std::atomic<bool> connected_{false};
  tessel::net::websocket_client client_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: proxy_bench_client proxy|proxy-parking|direct URL COUNT OUTFILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string url = argv[2];
  const std::size_t count = std::stoul(argv[3]);
  Latencies latencies(count);

  std::atomic<bool> stop{false};
  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "stop") break;
    }
    stop.store(true);
  });
  input.detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto waiting = [&] { return !stop.load() && std::chrono::steady_clock::now() < deadline; };

  if (mode == "direct") {
    DirectReader reader(url, latencies);
    if (!reader.connect()) return 1;
    while (!reader.connected() && waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << (reader.connected() ? "ready" : "fail") << std::endl;
    while (latencies.received() < count && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    velto::websocket::testing::ProxyTestClient client;
    client.setParking(mode == "proxy-parking");
    const bool ready = client.attach(std::chrono::milliseconds(20000)) &&
                       client.registerClient("Bench") == velto::websocket::testing::Outcome::Succeeded &&
                       client.open(url).outcome == velto::websocket::testing::Outcome::Succeeded;
    // The proxy's pid tells the driver that its own proxy answered.
    std::cout << (ready ? "ready " + std::to_string(client.serverPid()) : std::string("fail")) << std::endl;
    while (ready && latencies.received() < count && !stop.load()) {
      for (const auto& frame : client.takeFrames()) latencies.record(frame.bytes, frame.received_us);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client.unregisterClient();
  }
  std::ofstream out(argv[4], std::ios::binary);
  out.write(reinterpret_cast<const char*>(latencies.values().data()),
            static_cast<std::streamsize>(latencies.values().size() * sizeof(std::int64_t)));
  // _Exit below runs no destructor: a short file would stay in the stream's buffer.
  out.close();
  std::cout << "done " << latencies.received() << std::endl;
  std::_Exit(0);  // the socket service's thread runs on; nothing is left to tidy
}
