#include "velto_websocket_proxy.h"

#include <algorithm>  // std::min
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "proxy_log.h"
#include "velto_websocket_proxy/queue_idle_wait.h"
#include "websocket.h"

namespace velto::websocket {

namespace {

// Connections report a few events each in their life.
constexpr std::uint32_t kWebsocketEventsSize = 256;
// The longest sleep of the main loop: the request queue of a client that never notifies is
// still read this often, and an interrupt or a client's silence is noticed within it.
constexpr Millis kMaxPark{20};
// The request queue's reservation counter is the writers' cache line: looked at this often only.
constexpr Millis kAbandonedRequestLook{100};

platform::SharedWakeup makeWakeup(const char* queueName) {
  int error = 0;
  platform::SharedWakeup wakeup = platform::SharedWakeup::createOrOpen(std::string(queueName) + kWakeupSuffix, error);
  if (!wakeup) throw std::runtime_error("Failed to create shm. err=" + std::to_string(error));
  return wakeup;
}

// The directory of the running program: cert.pem lies beside it.
std::string programDirectory() {
  const std::string path = platform::executablePath();
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

}  // namespace

VeltoWebsocketProxy::VeltoWebsocketProxy(std::uint32_t server_client_capacity, int log_level, ProxyTimings timings,
                                         bool park_when_idle)
    : client_server_queue_(kClientServerQueueSize, kClientServerQueueName),
      read_index_(client_server_queue_.initial_reading_index()),
      server_client_queue_(server_client_capacity, kServerClientQueueName),
      request_wakeup_(park_when_idle ? makeWakeup(kClientServerQueueName) : platform::SharedWakeup{}),
      broadcast_wakeup_(park_when_idle ? makeWakeup(kServerClientQueueName) : platform::SharedWakeup{}),
      pid_(platform::currentProcessId()),
      program_dir_(programDirectory()),
      ca_file_(program_dir_ + "/cert.pem"),
      websocket_events_(kWebsocketEventsSize, 1),  // single events: no spare elements
      timings_(timings),
      status_(pid_, timings_.status_every, now()) {
  installProxyLog(log_level);
  owner_ = std::make_unique<OwnerObject>(pid_);
}

VeltoWebsocketProxy::~VeltoWebsocketProxy() {
  stop();
  owner_.reset();
  proxyLog("WebosocketsProsy destroyed\n");
  // The websockets go before the queues their callbacks publish on; each waits until no
  // callback of it runs.
  websockets_by_url_.clear();
  websockets_by_id_.clear();
}

VeltoWebsocketProxy::Outcome VeltoWebsocketProxy::run() {
  if (platform::interruptRequested()) return Outcome::Interrupted;
  if (!owner_->created() && !claimOwnership()) return Outcome::NotOwner;
  proxyLog("\n\nVeltoWebsocketProxy started. PID=%d\n\n", static_cast<int>(pid_));
  status_.serving();
  // Clients wait for this position rather than write over requests not yet read.
  client_server_queue_.publish_read_position(read_index_);
  // Requests come a few a second: after one, a short spin catches the next of a burst, and the
  // loop soon sleeps rather than yield for long after every heartbeat of every client.
  QueueIdleWait idle(request_wakeup_ ? &request_wakeup_ : nullptr);
  while (running_.load(std::memory_order_relaxed)) {
    if (platform::interruptRequested()) {
      stop();
      client_server_queue_.withdraw_read_position();
      return Outcome::Interrupted;
    }
    bool handled = handleOneRequest();
    drainWebsocketEvents();
    handled = serviceWebsockets(this->now()) || handled;
    const bool sentHeartbeat = heartbeatSweep();
    if (handled || sentHeartbeat)
      idle.worked();
    else
      idle.idle(static_cast<std::uint32_t>(parkLimit(this->now()).count()), [this] { return workWaits(); });
    const platform::MonotonicTime now = this->now();
    if (!handled) passAbandonedRequest(now);
    reportStatusIfDue(now);
    if (idle_since_ && now - *idle_since_ >= timings_.idle_shutdown) {
      stop();
      break;
    }
  }
  client_server_queue_.withdraw_read_position();
  for (const auto& [id, websocket] : websockets_by_id_) {
    if (std::optional<Websocket::WaitingOpen> opening = std::exchange(websocket->openingRequest(), std::nullopt))
      answerWaitingOpen(*websocket, *opening, false,
                        "Failed to open websocket " + websocket->url() + ": the proxy is shutting down");
  }
  proxyLog("VeltoWebsocketProxy Exit. PID=%d\n", static_cast<int>(pid_));
  return Outcome::Finished;
}

bool VeltoWebsocketProxy::claimOwnership() {
  std::uint32_t owner = owner_->load();
  if (owner != 0) {
    proxyLog("Shm created by other VeltorWebsocketsProxy instance. PID=%d\n", static_cast<int>(owner));
    std::this_thread::sleep_for(timings_.owner_recheck);
    if (platform::isProcessAlive(owner)) {
      proxyLog("Only one VeltoWebsocketProxy instance is allowed. Shutdown. PID=%d\n", static_cast<int>(pid_));
      return false;
    }
  }
  while (!owner_->compareExchange(owner, pid_)) {
    if (owner != 0) {
      proxyLog("PID %d take over the ownership. Shutdown\n", static_cast<int>(owner));
      return false;
    }
  }
  proxyLog("The other VeltoWebsocketProxy instance is dead, taking over ownership\n");
  return true;
}

Millis VeltoWebsocketProxy::parkLimit(platform::MonotonicTime now) const {
  Millis limit = kMaxPark;
  const auto until = [&](platform::MonotonicTime due) {
    limit = due > now ? std::min(limit, std::chrono::ceil<Millis>(due - now)) : Millis(0);
  };
  if (!clients_.empty()) until(lastSent() + timings_.heartbeat_idle + Millis(1));
  if (idle_since_) until(*idle_since_ + timings_.idle_shutdown);
  return limit;
}

bool VeltoWebsocketProxy::workWaits() const {
  if (!running_.load(std::memory_order_relaxed)) return true;
  std::uint64_t request = read_index_;
  std::uint64_t events = events_read_index_;
  if (client_server_queue_.read(request).first != nullptr || websocket_events_.read(events).first != nullptr)
    return true;
  for (const auto& [id, websocket] : websockets_by_id_)
    if (websocket->hasControlMessages()) return true;
  return false;
}

bool VeltoWebsocketProxy::handleOneRequest() {
  const auto [bytes, count] = client_server_queue_.read(read_index_);
  if (bytes == nullptr) return false;
  request_index_ = read_index_ - count;
  dispatch(bytes, count);
  client_server_queue_.publish_read_position(read_index_);
  return true;
}

void VeltoWebsocketProxy::passAbandonedRequest(platform::MonotonicTime now) {
  if (now - held_checked_ < kAbandonedRequestLook) return;
  held_checked_ = now;
  // Clients wait for the published position; only one that does not (an older build) laps it.
  std::uint64_t lost = 0;
  if (client_server_queue_.catch_up(read_index_, lost)) {
    requests_lost_ += lost;
    proxyLog("Request queue lapped this proxy: %llu bytes of requests lost (%llu in all)\n",
             static_cast<unsigned long long>(lost), static_cast<unsigned long long>(requests_lost_));
    client_server_queue_.publish_read_position(read_index_);
    held_since_.reset();
    return;
  }
  if (client_server_queue_.initial_reading_index() <= read_index_) {
    held_since_.reset();  // nothing reserved where the reader stands
    return;
  }
  if (!held_since_ || held_at_ != read_index_) {
    held_at_ = read_index_;
    held_since_ = now;
    return;
  }
  const Millis held = std::chrono::duration_cast<Millis>(now - *held_since_);
  if (held < timings_.abandoned_request) return;
  const std::uint64_t at = read_index_;
  if (!client_server_queue_.skip_unpublished(read_index_)) return;  // none behind it is waiting yet
  proxyLog("Request at %llu was reserved and not written for %llu ms (its client ended?); skipped to %llu\n",
           static_cast<unsigned long long>(at), static_cast<unsigned long long>(held.count()),
           static_cast<unsigned long long>(read_index_));
  client_server_queue_.publish_read_position(read_index_);
  held_since_.reset();
}

bool VeltoWebsocketProxy::sendHeartbeatIfDue(platform::MonotonicTime now) {
  if (now - lastSent() <= timings_.heartbeat_idle) return false;
  writeHeader(server_client_queue_, pid_, MessageType::Heartbeat);
  noteSent(1, sizeof(Message));
  return true;
}

void VeltoWebsocketProxy::publishOpened(std::uint32_t ws_id, std::uint32_t initiator) {
  writeRecord<OpenMessage>(server_client_queue_, pid_, MessageType::Open, [&](OpenMessage& notice) {
    notice.ws_id = ws_id;
    notice.initiator = initiator;
    notice.is_new = 1;
  });
  noteSent(1, sizeof(OpenMessage));
}

void VeltoWebsocketProxy::publishClosed(std::uint32_t ws_id) {
  writeRecord<CloseMessage>(server_client_queue_, pid_, MessageType::Close,
                            [&](CloseMessage& notice) { notice.ws_id = ws_id; });
  noteSent(1, sizeof(CloseMessage));
}

void VeltoWebsocketProxy::publishError(std::uint32_t ws_id, std::string_view text) {
  writeError(server_client_queue_, pid_, ws_id, text);
  noteSent(1, sizeof(ErrorMessage) + std::min<std::size_t>(text.size(), kMaxErrorText));
}

void VeltoWebsocketProxy::publishData(std::uint32_t ws_id, std::string_view data, std::uint32_t remaining) {
  writeData(server_client_queue_, pid_, ws_id, data, remaining);
  status_.countReceived(data.size());
  // writeData cuts a long fragment into records of at most kMaxDataPerRecord bytes.
  const std::size_t records = data.empty() ? 1 : (data.size() + kMaxDataPerRecord - 1) / kMaxDataPerRecord;
  noteSent(records, records * sizeof(DataMessage) + data.size());
}

void VeltoWebsocketProxy::websocketReported(WebsocketEvent event) {
  const std::uint64_t index = websocket_events_.reserve();
  websocket_events_[index] = event;
  websocket_events_.publish(index);
  if (request_wakeup_) request_wakeup_.notifyAll();
}

}  // namespace velto::websocket
