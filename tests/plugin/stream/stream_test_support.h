// What the stream tests share: host functions that record what the plugin showed (from any
// thread), a clock that tests move forward, and a proxy client setup aimed at a StubProxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/core/broker_interface.h"
#include "plugin/stream/velto_websocket_proxy_client.h"
#include "stub_proxy.h"

namespace kavory::testing {

// The host's error and progress functions, callable from the host's and the reader thread.
class HostRecorder {
 public:
  static HostRecorder& instance();
  static HostErrorFn errorFn();
  static HostProgressFn progressFn();

  void reset();
  std::vector<std::string> messages() const;
  bool shown(const std::string& text) const;
  int progressCalls() const { return progressCalls_.load(); }
  // Runs on every progress call (tests move their clock with it); set while no wait runs.
  void onProgress(std::function<void()> hook);
  // Runs inside every error call before it returns (a host that is slow to show a message).
  void onError(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::function<void()> progressHook_;
  std::function<void(const std::string&)> errorHook_;
  std::atomic<int> progressCalls_{0};
};

// Wall-clock time plus an offset that tests advance instead of waiting.
class TestClock {
 public:
  std::uint64_t now() const;
  void advance(std::uint64_t ms) { offset_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> offset_{0};
};

// Log lines a proxy client wrote, from either thread.
class LogRecorder {
 public:
  velto::websocket::VeltoWebsocketProxyClient::LogFunction function();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A setup whose "running proxy" is this test program itself, so nothing is launched, with the
// stub's queue names, the test clock and attach pauses that only count.
velto::websocket::ProxyClientSetup stubSetup(const QueueNames& names, std::shared_ptr<TestClock> clock,
                                             std::shared_ptr<std::atomic<int>> attachPauses = nullptr);

}  // namespace kavory::testing
