#include "websocket.h"

#include <chrono>
#include <fstream>
#include <utility>

#include "platform/clock.h"
#include "platform/utf8_paths.h"
#include "proxy_log.h"
#include "stream_control.h"
#include "velto_websocket_proxy.h"

namespace velto::websocket {

Websocket::Websocket(VeltoWebsocketProxy* proxy, std::uint32_t id, const std::string& url, const std::string& ca_file)
    : tessel::net::websocket_client(this, url, "", ca_file, -1, true), proxy_(proxy), id_(id), ca_file_(ca_file) {}

Websocket::~Websocket() {
  // Before the members the callbacks use are gone.
  close();
}

bool Websocket::startOpen(const WaitingOpen& opening) {
  initiator_ = opening.pid;
  setStatus(Status::Connecting);
  if (!connect()) {
    setStatus(Status::Disconnected);
    start_failure_ = "Failed to open websocket " + url() + ": " + error() + certificateNote();
    return false;
  }
  opening_ = opening;
  proxyLog("Wait for connected. id=%d\n", static_cast<int>(id_));
  return true;
}

std::string Websocket::refusal() const {
  if (!start_failure_.empty()) return start_failure_;
  std::lock_guard<std::mutex> guard(failure_lock_);
  return "Failed to open websocket " + url() + ": " +
         (connection_error_.empty() ? std::string("the connection ended") : connection_error_) + certificateNote();
}

std::string Websocket::certificateNote() const {
  // The TLS library's own text says nothing of the file ("connect SSL err 1: ..."); a user who
  // removed or misplaced cert.pem learns it here.
  if (url().rfind("wss://", 0) != 0 || std::ifstream(platform::pathFromUtf8(ca_file_)).good()) return {};
  return " (cannot read " + ca_file_ + ")";
}

bool Websocket::sendSubscription(std::string_view action, const KindLists& lists) {
  // A logout's symbols come in a few records at once: their texts may outrun the connection's
  // send ring, which the service thread empties within moments.
  constexpr std::chrono::milliseconds kDrainWait{2000};
  bool all = true;
  for (const std::string& text : streamSubscriptionMessages(action, lists, max_message_size)) {
    const platform::MonotonicTime start = proxy_->now();
    bool sent = send(text.data(), text.size());
    while (!sent && status() == Status::Connected) {
      const platform::MonotonicTime now = proxy_->now();
      if (now - start >= kDrainWait) break;
      if (!proxy_->sendHeartbeatIfDue(now)) platform::yieldThread();
      sent = send(text.data(), text.size());
    }
    if (sent) {
      proxyLog("--> %s\n", text.c_str());
    } else {
      proxyLog("Failed to send %s on ws id=%d\n", text.c_str(), static_cast<int>(id_));
      all = false;
    }
  }
  return all;
}

void Websocket::OnConnected() {
  proxyLog("Websocket connected. id=%d\n", static_cast<int>(id_));
  // Before anything the stream sends on it: the initiator keeps only data of websockets it
  // was told of.
  proxy_->publishOpened(id_, initiator_);
  setStatus(Status::Connected);
  proxy_->websocketReported({id_, WebsocketEvent::Kind::Connected});
}

void Websocket::OnDisconnected() {
  proxyLog("Websocket disconnected. id=%d\n", static_cast<int>(id_));
  setStatus(Status::Disconnected);
  proxy_->publishClosed(id_);
  proxy_->websocketReported({id_, WebsocketEvent::Kind::Closed});
  proxyLog("ws %d closed\n", static_cast<int>(id_));
}

void Websocket::OnError(const char* text, std::size_t length) {
  const std::string_view error = text == nullptr ? std::string_view{} : std::string_view(text, length);
  proxy_->publishError(id_, error);
  if (!error.empty()) {
    {
      std::lock_guard<std::mutex> guard(failure_lock_);
      connection_error_.assign(error);
    }
    proxyLog("OnError %.*s, id=%d\n", static_cast<int>(error.size()), error.data(), static_cast<int>(id_));
  } else {
    proxyLog("Unknown error occurred, id=%d\n", static_cast<int>(id_));
  }
  // The attempt is over: nobody joins it any more, and its open is answered now rather than
  // once (or if ever) the connection is destroyed.
  setStatus(Status::Disconnected);
  proxy_->websocketReported({id_, WebsocketEvent::Kind::Refused});
}

std::vector<std::string> Websocket::takeControlMessages() {
  std::lock_guard<std::mutex> guard(control_lock_);
  has_control_.store(false, std::memory_order_release);
  return std::exchange(control_, {});
}

void Websocket::OnData(const char* data, std::size_t length, std::size_t remaining) {
  last_frame_.store(proxy_->now().time_since_epoch().count(), std::memory_order_relaxed);
  proxy_->publishData(id_, {data, length}, static_cast<std::uint32_t>(remaining));
  // The few messages that steer the websocket are collected whole for the main thread; prices
  // are not looked into.
  constexpr std::size_t kLongestControl = 4u << 20;
  if (!mid_message_) collecting_ = mayBeControl({data, length});
  if (collecting_) {
    if (collected_.size() + length > kLongestControl) {
      collecting_ = false;
      collected_.clear();
    } else {
      collected_.append(data, length);
    }
  }
  mid_message_ = remaining != 0;
  if (!mid_message_ && collecting_) {
    {
      std::lock_guard<std::mutex> guard(control_lock_);
      control_.push_back(std::move(collected_));
      has_control_.store(true, std::memory_order_release);
    }
    collected_.clear();
    collecting_ = false;
    proxy_->controlArrived();
  }
  proxyTrafficLog("<-- (%d, %d) %.*s\n", static_cast<int>(length), static_cast<int>(remaining),
                  static_cast<int>(length), data);
}

}  // namespace velto::websocket
