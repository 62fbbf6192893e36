/*
 * Gives the stream tests a recording host, a clock they can move, a log sink and a client setup.
 * The host functions keep no state of their own and reach one recorder shared by the whole
 * program, so a test calls reset() on the thread that plays the host before the plugin uses them.
 * Each call checks its thread, notes itself, then runs the test's hook.
 */
#include "stream_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/process.h"

namespace kavory::testing {

HostRecorder& HostRecorder::instance() {
  static HostRecorder recorder;
  return recorder;
}

velto::websocket::HostErrorFn HostRecorder::errorFn() {
  return [](const char* text) {
    HostRecorder& r = instance();
    r.checkThread("error");
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(r.mutex_);
      r.messages_.emplace_back(text ? text : "");
      hook = r.errorHook_;
    }
    // Called after the lock is released: the mutex is not recursive, so a hook that asks for
    // messages() or sets another hook would otherwise deadlock.
    if (hook) hook(text ? text : "");
  };
}

velto::websocket::HostProgressFn HostRecorder::progressFn() {
  return [](int) {
    HostRecorder& r = instance();
    r.checkThread("progress");
    // Counted before the hook runs, so a hook that reads progressCalls() finds its own call
    // included.
    r.progressCalls_.fetch_add(1);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(r.mutex_);
      hook = r.progressHook_;
    }
    if (hook) hook();
    return 1;
  };
}

// Until reset() or hostIsThisThread() has run, hostThread_ holds the id of no thread and a call
// from any thread fails the test. The failure is not fatal: the call goes on and is still
// recorded.
void HostRecorder::checkThread(const char* function) {
  std::thread::id host;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host = hostThread_;
  }
  if (std::this_thread::get_id() != host)
    ADD_FAILURE() << "the host's " << function << " function was called from another thread than the host's";
}

void HostRecorder::hostIsThisThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  hostThread_ = std::this_thread::get_id();
}

void HostRecorder::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  hostThread_ = std::this_thread::get_id();
  messages_.clear();
  progressHook_ = nullptr;
  errorHook_ = nullptr;
  progressCalls_.store(0);
}

std::vector<std::string> HostRecorder::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool HostRecorder::shown(const std::string& text) const {
  const std::vector<std::string> all = messages();
  return std::find(all.begin(), all.end(), text) != all.end();
}

void HostRecorder::onProgress(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  progressHook_ = std::move(hook);
}

void HostRecorder::onError(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorHook_ = std::move(hook);
}

platform::MonotonicTime TestClock::now() const {
  return platform::MonotonicClock::now() + std::chrono::milliseconds(offset_.load());
}

velto::websocket::VeltoWebsocketProxyClient::LogFunction LogRecorder::function() {
  // The function keeps a plain pointer to this recorder, which must outlive every client that logs
  // through it.
  return [this](velto::websocket::LogLevel, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  };
}

std::vector<std::string> LogRecorder::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogRecorder::contains(const std::string& part) const {
  for (const std::string& line : lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

velto::websocket::ProxyClientSetup stubSetup(const QueueNames& names, std::shared_ptr<TestClock> clock,
                                             std::shared_ptr<std::atomic<int>> attachPauses) {
  velto::websocket::ProxyClientSetup setup;
  const std::string self = platform::executablePath();
  // Keeps the file name alone: "/build/stream_test" gives "stream_test". Without a separator
  // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  setup.executableName = self.substr(self.find_last_of("/\\") + 1);
  setup.launchPath = "/nonexistent/velto_websocket_proxy";
  setup.requestQueueName = names.request;
  setup.eventQueueName = names.event;
  setup.ownerName = names.owner;
  setup.now = [clock] { return clock->now(); };
  // Returns at once and leaves the test clock where it is; without a counter the pause goes
  // uncounted.
  setup.attachPause = [attachPauses](std::chrono::milliseconds) {
    if (attachPauses) attachPauses->fetch_add(1);
  };
  return setup;
}

}  // namespace kavory::testing
