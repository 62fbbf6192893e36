// A stand-in for the websocket proxy that tests script: it creates the two protocol queues under
// names of the test's own, answers requests in place as the test tells it, records what clients
// asked, and broadcasts notices, data and errors on demand. A heartbeat goes out every 100 ms
// while heartbeats are on.
//
// Threading contract: one thread of its own reads requests and beats; the test's thread scripts
// it and broadcasts. Scripts and records are handed over under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"
#include "platform/shared_wakeup.h"
#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"

namespace kavory::testing {

using velto::websocket::ByteQueue;
using velto::websocket::MessageType;

// Queue names no other test and no real proxy uses.
struct QueueNames {
  std::string request;
  std::string event;
  std::string owner;
  static QueueNames unique();
};

struct ClientRequest {
  MessageType type{};
  std::uint32_t pid = 0;
  std::uint32_t wsId = 0;
  std::string symbol;  // Subscribe, Unsubscribe
  std::string text;    // Register name, Open url, Send text, subscription message
};

class StubProxy {
 public:
  // What a request of a type is answered with; nullopt leaves it unanswered.
  struct Answers {
    std::optional<std::uint8_t> registerStatus = 1;
    std::string registerError;
    std::optional<std::uint8_t> openStatus = 1;
    std::string openError;
    std::uint32_t openWsId = 0;  // 0: pid * 10000 + 1
    bool openIsNew = true;
    bool openNoticeFirst = true;  // the Open notice for the initiator precedes the reply
    std::optional<std::uint8_t> closeStatus = 1;
    std::optional<std::uint8_t> subscribeStatus = 1;
    bool alreadySubscribed = false;
    // Called on the stub's thread before a request's answer is given (a broadcast that comes
    // while the client waits, say).
    std::function<void(StubProxy&, const ClientRequest&)> beforeAnswer;
  };

  // Names itself in the owner object at once unless `serving` is false (a proxy still starting).
  // With `wakeups` it makes the broadcast queue's wake-up, as the proxy does, and notifies it
  // after each broadcast; without, its clients poll.
  explicit StubProxy(QueueNames names, std::uint32_t pid = 0, bool serving = true, bool wakeups = true);
  ~StubProxy();
  StubProxy(const StubProxy&) = delete;
  StubProxy& operator=(const StubProxy&) = delete;

  // Applies `change` to the answers under the lock.
  void script(const std::function<void(Answers&)>& change);
  // Called on the stub's thread after a request was answered (a brokerage's reply, say).
  void onRequest(std::function<void(StubProxy&, const ClientRequest&)> handler);

  void setHeartbeats(bool on) { heartbeats_.store(on); }
  // Writes this proxy's pid into the owner object: from now on clients register.
  void nameOwner();
  std::uint32_t pid() const { return pid_; }
  std::uint32_t defaultWsId() const { return pid_ * 10000 + 1; }
  const QueueNames& names() const { return names_; }

  std::vector<ClientRequest> requests() const;
  std::vector<ClientRequest> requestsOf(MessageType type) const;
  std::size_t count(MessageType type) const { return requestsOf(type).size(); }
  // Drops the requests recorded so far (a long run that only cares about later ones).
  void forgetRequests();
  // Polls until `count(type) >= n` or 5 s passed.
  bool waitForRequests(MessageType type, std::size_t n) const;
  // Polls until this stub has read every request written to it so far, or 5 s passed: what a
  // client wrote before the call is counted from then on.
  bool waitUntilAllRead() const;

  // Broadcasts, written as this proxy (or as `pid` when given).
  void openNotice(std::uint32_t wsId, std::uint32_t initiator);
  void closeNotice(std::uint32_t wsId);
  void data(std::uint32_t wsId, std::string_view text, std::uint32_t remaining = 0, std::uint32_t pid = 0);
  // The Data records written as this proxy so far: a text longer than one record takes several.
  std::size_t dataRecordsSent() const { return dataRecords_.load(); }
  void error(std::uint32_t wsId, std::string_view text);
  void heartbeat();
  // Publishes `bytes` as one record as they are, with this proxy's pid in front (a malformed
  // record, say).
  void raw(const std::string& bytes);

 private:
  void run();
  void answer(unsigned char* bytes, std::uint32_t count);
  void broadcasted();

  QueueNames names_;
  std::uint32_t pid_;
  std::unique_ptr<ByteQueue> requests_;
  std::unique_ptr<ByteQueue> events_;
  platform::SharedWakeup eventWakeup_;
  platform::SharedMemory owner_;
  platform::SharedMemoryView ownerView_;
  std::atomic<bool> running_{true};
  std::atomic<bool> heartbeats_{true};
  std::atomic<std::size_t> dataRecords_{0};
  std::atomic<std::uint64_t> readIndex_{0};  // where run() reads the request queue next
  mutable std::mutex mutex_;
  Answers answers_;
  std::function<void(StubProxy&, const ClientRequest&)> handler_;
  std::vector<ClientRequest> seen_;
  std::thread thread_;
};

// Polls `done` every millisecond until it holds or `timeoutMs` passed.
bool eventually(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace kavory::testing
