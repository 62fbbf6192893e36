// What the stream tests share: host functions that record what the plugin showed and fail the
// test when called from another thread than the host's, a clock that tests move forward, and a
// proxy client setup aimed at a StubProxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "plugin/stream/velto_websocket_proxy_client.h"
#include "stub_proxy.h"

namespace kavory::testing {

// The host's error and progress functions. The host calls the plugin on one thread: a call of
// either from any other thread fails the running test.
class HostRecorder {
 public:
  static HostRecorder& instance();
  static velto::websocket::HostErrorFn errorFn();
  static velto::websocket::HostProgressFn progressFn();

  // Forgets what was shown and the hooks; the calling thread is the host's from now on.
  void reset();
  // The calling thread plays the host's from now on (a test that calls the plugin from a
  // thread of its own).
  void hostIsThisThread();
  std::vector<std::string> messages() const;
  bool shown(const std::string& text) const;
  int progressCalls() const { return progressCalls_.load(); }
  // Runs on every progress call (tests move their clock with it); set while no wait runs.
  void onProgress(std::function<void()> hook);
  // Runs inside every error call before it returns (a host that is slow to show a message).
  void onError(std::function<void(const std::string&)> hook);

 private:
  // Fails the running test unless called on the host's thread.
  void checkThread(const char* function);

  mutable std::mutex mutex_;
  std::thread::id hostThread_;
  std::vector<std::string> messages_;
  std::function<void()> progressHook_;
  std::function<void(const std::string&)> errorHook_;
  std::atomic<int> progressCalls_{0};
};

// The monotonic clock plus an offset that tests advance instead of waiting.
class TestClock {
 public:
  platform::MonotonicTime now() const;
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
