// A client_callback_t that records what the service thread delivers, for tests to wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_callback.h"

namespace tessel::net::testing_support {

// Keeps an ordered list of event names, the received bytes, each fragment's length and remaining
// count, and the last error text. Callbacks write these under one mutex and the getters return
// copies made under it, so a test thread can look while callbacks still arrive. The waits poll
// those getters. After mark_abandoned(), each further callback is still recorded but also raises
// the late count.
class recording_callback : public client_callback_t {
 public:
  struct fragment {
    std::size_t length;
    std::size_t remaining;
  };

  void OnConnected() override { record("connected"); }
  void OnDisconnected() override { record("disconnected"); }
  void OnError(const char* text, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("error");
    error_text_.assign(text == nullptr ? "" : std::string(text, length));
    late_ += abandoned_;
  }
  void OnData(const char* data, std::size_t length, std::size_t remaining) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Back-to-back data callbacks share one "data" entry, so events() does not depend on how a
    // message was split: three fragments after "connected" give connected, data.
    if (events_.empty() || events_.back() != "data") events_.push_back("data");
    data_.append(data, length);
    fragments_.push_back({length, remaining});
    late_ += abandoned_;
  }

  // Called right after the owner's close(): any callback after this counts as late.
  void mark_abandoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }

  // Polls `done` until it holds or the time is up.
  template <typename Predicate>
  bool wait_for(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `done` runs without the mutex held, because predicates call getters that lock it themselves
    // and it is not recursive.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool wait_connected() {
    // A disconnect ends the wait too, so a refused connection returns false at once instead of
    // using up the timeout. An earlier "connected" also satisfies it, so a reconnect must be
    // awaited by count.
    wait_for([&] { return count("connected") > 0 || count("disconnected") > 0; });
    return count("connected") > 0;
  }
  bool wait_disconnected() {
    return wait_for([&] { return count("disconnected") > 0; });
  }
  bool wait_data(std::size_t bytes) {
    return wait_for([&] { return data().size() >= bytes; });
  }

  std::vector<std::string> events() const { return locked(events_); }
  std::string data() const { return locked(data_); }
  std::vector<fragment> fragments() const { return locked(fragments_); }
  std::string error_text() const { return locked(error_text_); }
  int late_callbacks() const { return locked(late_); }
  int count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(event);
  }
  // Events stay, so counts continue across a reconnect.
  void clear_data() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    fragments_.clear();
  }

 private:
  void record(const char* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    late_ += abandoned_;
  }
  // The caller holds mutex_.
  int count_locked(const std::string& event) const {
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  template <typename T>
  T locked(const T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the lock is released.
    return value;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string data_;
  std::vector<fragment> fragments_;
  std::string error_text_;
  bool abandoned_ = false;
  int late_ = 0;
};

// The letters the test server fills its frames with.
inline std::string server_pattern(std::size_t n) {
  std::string text(n, ' ');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

}  // namespace tessel::net::testing_support
