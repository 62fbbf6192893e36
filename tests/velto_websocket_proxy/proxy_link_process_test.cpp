// The proxy link across real processes: this process plays the proxy (it creates both
// named queues, answers requests in place and broadcasts), client processes attach by name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "proxy_link_patterns.h"
#include "tests/support/child_process.h"
#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_view.h"
#include "velto_websocket_proxy/proxy_record_writer.h"

namespace velto::websocket {
namespace {

using namespace velto::websocket::testing;
using kavory::testing::ChildProcess;

std::string uniqueName(const char* queue) {
  static int counter = 0;
  return std::string("proxy_link_test_") + queue + "_" + std::to_string(platform::currentProcessId()) + "_" +
         std::to_string(counter++);
}

// The proxy side: a single reader of the request queue that answers every request in place
// and broadcasts rounds of frames, the next round once every client acknowledged the last.
class ProxySide {
 public:
  explicit ProxySide(std::uint32_t serverClientSize, std::uint32_t clientServerSize = kClientServerQueueSize)
      : requestName_(uniqueName("client_server")),
        eventName_(uniqueName("server_client")),
        requests_(clientServerSize, requestName_),
        events_(serverClientSize, eventName_),
        readIndex_(requests_.initial_reading_index()) {}
  ~ProxySide() { stop(); }

  std::vector<std::string> peerArgs(const char* mode) const {
    return {mode, requestName_, eventName_, std::to_string(pid_)};
  }

  void broadcast(std::uint32_t frame) { writeData(events_, pid_, kBroadcastWsId, frameData(frame), 0); }
  void broadcastEarly() { writeData(events_, pid_, kEarlyWsId, "published before anybody attached", 0); }

  // Serves on a thread of its own until stop(): `clients` must register before the first
  // round of `perRound` frames goes out; `rounds` 0 broadcasts nothing.
  void serve(std::size_t clients, std::uint32_t rounds, std::uint32_t perRound) {
    thread_ = std::thread([=, this] {
      std::uint32_t roundsSent = 0;
      while (!stopping_.load(std::memory_order_acquire)) {
        const bool busy = serveOne();
        if (registered_.size() == clients && roundsSent < rounds && everyClientAcked(roundsSent)) {
          for (std::uint32_t i = 0; i < perRound; ++i) broadcast(roundsSent * perRound + i);
          ++roundsSent;
        }
        if (!busy) std::this_thread::yield();
      }
    });
  }
  void stop() {
    stopping_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> mismatches;
  std::map<std::uint32_t, std::uint32_t> sendsBySender;

 private:
  bool everyClientAcked(std::uint32_t rounds) const {
    for (std::uint32_t pid : registered_) {
      const auto acks = acks_.find(pid);
      if (rounds > 0 && (acks == acks_.end() || acks->second < rounds)) return false;
    }
    return true;
  }

  bool serveOne() {
    const auto [bytes, count] = requests_.read(readIndex_);
    if (bytes == nullptr) return false;
    Message* header = viewRecord<Message>(bytes, count);
    if (header == nullptr) {
      mismatches.push_back("short request");
      return true;
    }
    const std::uint32_t sender = header->pid;
    switch (header->type) {
      case MessageType::Register:
        if (RegisterMessage* r = viewRecord<RegisterMessage>(bytes, count)) {
          r->server_pid = pid_;
          registered_.push_back(sender);
          header->storeStatus(Message::Status::Succeeded);
        }
        break;
      case MessageType::Open:
        if (OpenMessage* open = viewRecord<OpenMessage>(bytes, count)) {
          std::snprintf(open->error_text, sizeof open->error_text, "Client %d not found", 5);
          header->storeStatus(Message::Status::Failed);
        }
        break;
      case MessageType::Send: {
        const SendMessage* send = viewRecord<SendMessage>(bytes, count);
        const std::uint32_t sequence = sendsBySender[sender]++;
        const bool intact = send != nullptr && std::string(reinterpret_cast<const char*>(tailOf(*send)), send->len) ==
                                                   sendText(send->ws_id, sequence);
        if (!intact) mismatches.push_back("Send " + std::to_string(sequence) + " of " + std::to_string(sender));
        header->storeStatus(intact ? Message::Status::Succeeded : Message::Status::Failed);
        break;
      }
      case MessageType::Heartbeat:
        ++acks_[sender];
        break;
      default:
        mismatches.push_back("request of type " + std::to_string(int(header->type)));
    }
    return true;
  }

  const std::uint32_t pid_ = platform::currentProcessId();
  const std::string requestName_;
  const std::string eventName_;
  ByteQueue requests_;
  ByteQueue events_;
  std::uint64_t readIndex_;
  std::vector<std::uint32_t> registered_;
  std::map<std::uint32_t, std::uint32_t> acks_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::vector<std::string> plus(std::vector<std::string> args, std::initializer_list<std::uint32_t> more) {
  for (std::uint32_t value : more) args.push_back(std::to_string(value));
  return args;
}

// The broadcast ring is much smaller than all the frames together, so it wraps many times;
// a round fits in half of it, and the acknowledgements keep every reader within a round.
// The request ring holds the whole exchange: a client reads each answer in place, which it
// can only do until the ring wraps over the record, and a client that the system keeps
// waiting could otherwise find its record overwritten by the other clients' traffic.
TEST(ProxyLinkProcessTest, clientsAndProxyExchangeEveryRecordOnceInOrderByteForByte) {
  constexpr std::uint32_t kClients = 3, kSends = 300, kRounds = 40, kPerRound = 8;
  ProxySide proxy(1u << 17, 1u << 20);
  proxy.broadcastEarly();
  proxy.serve(kClients, kRounds, kPerRound);
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (std::uint32_t client = 0; client < kClients; ++client) {
    clients.push_back(std::make_unique<ChildProcess>(
        PROXY_LINK_PEER, plus(proxy.peerArgs("exchange"), {client, kSends, kRounds, kPerRound})));
    ASSERT_NE(clients.back()->pid(), 0);
  }
  for (auto& client : clients) {
    EXPECT_EQ(client->ask("result"),
              "ok frames=" + std::to_string(kRounds * kPerRound) + " sends=" + std::to_string(kSends));
    EXPECT_EQ(client->finish(), 0);
  }
  proxy.stop();
  EXPECT_TRUE(proxy.mismatches.empty()) << proxy.mismatches.front();
  ASSERT_EQ(proxy.sendsBySender.size(), kClients);
  for (const auto& [pid, sends] : proxy.sendsBySender) EXPECT_EQ(sends, kSends) << pid;
}

TEST(ProxyLinkProcessTest, requestsAreAnsweredInPlaceBeforeTheStatusByte) {
  ProxySide proxy(1u << 16);
  proxy.serve(1, 0, 0);
  ChildProcess client(PROXY_LINK_PEER, proxy.peerArgs("register"));
  EXPECT_EQ(client.ask("result"), "ok server_pid=" + std::to_string(platform::currentProcessId()) +
                                      " open_status=2 error_text=Client 5 not found");
  EXPECT_EQ(client.finish(), 0);
}

TEST(ProxyLinkProcessTest, clientAttachingLateReadsOnlyWhatFollows) {
  ProxySide proxy(1u << 16);
  for (int i = 0; i < 20; ++i) proxy.broadcastEarly();
  proxy.serve(1, 1, 3);
  ChildProcess client(PROXY_LINK_PEER, plus(proxy.peerArgs("late"), {3}));
  EXPECT_EQ(client.ask("result"), "ok frames=3");
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace velto::websocket
