#include "plugin/stream/velto_websocket_proxy_client.h"

#include <algorithm>  // std::min
#include <chrono>
#include <cstring>  // memcpy
#include <exception>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "velto_websocket_proxy/proxy_record_view.h"
#include "velto_websocket_proxy/queue_idle_wait.h"
#include "velto_websocket_proxy/proxy_timing.h"

namespace velto::websocket {
namespace {

// Policies of the link that the protocol leaves to the client.
using platform::MonotonicTime;
using std::chrono::milliseconds;

struct LinkPolicy {
  milliseconds launchWait{10000};  // for the started proxy to show in the process list
  int attachAttempts = 5;          // for the proxy's broadcast queue to appear
  // ... while the proxy's process runs: it is still starting (a loaded machine, a virus scan of
  // a new program), and gets as long as the link gives a silent proxy.
  int startingAttempts = 15;
  milliseconds attachPause{1000};
  // The longest park of the reader thread: a stop is noticed within it, whatever the proxy does.
  milliseconds maxPark{50};
  // How often a wait for an answer asks whether the proxy still runs.
  milliseconds serverCheck{100};
};
constexpr LinkPolicy kPolicy;

// The protocol's timings, as durations.
constexpr milliseconds kHeartbeatIdle{kHeartbeatIdleMs};
constexpr milliseconds kProxySilenceLimit{kProxySilenceLimitMs};

// Milliseconds on the monotonic clock, for the log.
long long millisOf(MonotonicTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

void sleepFor(milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace

VeltoWebsocketProxyClient::VeltoWebsocketProxyClient(HostErrorFn error, HostProgressFn progressFn,
                                                     ProxyClientSetup setup)
    : hostError_(error), hostProgress_(progressFn), setup_(std::move(setup)), pid_(platform::currentProcessId()) {
  if (!setup_.now) setup_.now = &platform::MonotonicClock::now;
  if (!setup_.attachPause) setup_.attachPause = &sleepFor;
}

VeltoWebsocketProxyClient::~VeltoWebsocketProxyClient() {
  if (serverPid() != 0) unregisterClient();
}

void VeltoWebsocketProxyClient::setLog(LogFunction log) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_ = std::move(log);
}

void VeltoWebsocketProxyClient::logLine(LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex_);
  if (log_) log_(level, text);
}

void VeltoWebsocketProxyClient::showError(const std::string& text) const {
  if (hostError_) hostError_(text.c_str());
}

void VeltoWebsocketProxyClient::progress() const {
  if (hostProgress_) hostProgress_(1);  // the link's waits end on their own; the answer is not used
}

bool VeltoWebsocketProxyClient::connect() {
  // Attaching anew would swap the queues under the reader thread's feet.
  if (serverPid() != 0) return true;
  websockets_.clear();  // what a reader of an earlier registration knew
  for (int attempt = 1;; ++attempt) {
    if (!launchProxy()) {
      logLine(LogLevel::ERROR, "Failed to spawn websocket proxy");
      return false;
    }
    const Registration registration = registerClient(attempt == 2);
    if (registration == Registration::Registered) break;
    // A proxy ending on its idle timer can take this client's request with it; the next one
    // started answers.
    if (registration == Registration::ProxyEnded && attempt == 1) {
      logLine(LogLevel::INFO, "Proxy " + std::to_string(namedProxy_) + " ended before it answered; starting another");
      continue;
    }
    return false;
  }
  return true;
}

bool VeltoWebsocketProxyClient::launchProxy() {
  if (!platform::findProcessByName(setup_.executableName)) {
    int error = 0;
    if (!platform::startDetached(setup_.launchPath, setup_.launchArguments, error)) {
      showError("Failed to launch websocket_proxy. err=" + std::to_string(error));
      return false;
    }
    // Going on without seeing it is no error: the attach attempts below decide.
    const MonotonicTime start = now();
    while (!platform::findProcessByName(setup_.executableName) && now() - start < kPolicy.launchWait)
      platform::yieldThread();
  }

  // The queues of an earlier proxy go first: mapped again while still mapped, the broadcast
  // queue would need a second view of its whole length at once, which a 32-bit host's address
  // space may not have room for.
  requestQueue_.reset();
  eventQueue_.reset();
  for (int attempt = 1;; ++attempt) {
    try {
      eventQueue_ = std::make_unique<ByteQueue>(setup_.eventQueueName);
      break;
    } catch (const std::exception&) {
    }
    progress();
    setup_.attachPause(kPolicy.attachPause);
    const bool starting = platform::findProcessByName(setup_.executableName).has_value();
    if (attempt >= (starting ? kPolicy.startingAttempts : kPolicy.attachAttempts)) {
      showError("Failed to launch websocket_proxy. server_queue_ not ready");
      return false;
    }
  }
  try {
    requestQueue_ = std::make_unique<ByteQueue>(setup_.requestQueueName);
  } catch (const std::exception&) {
    showError("Failed to launch websocket_proxy. client_req_queue not ready");
    return false;
  }
  requestWakeup_ = openQueueWakeup(setup_.requestQueueName);
  eventWakeup_ = openQueueWakeup(setup_.eventQueueName);
  // Only what the proxy publishes from now on concerns this client.
  readIndex_ = eventQueue_->initial_reading_index();
  namedProxy_ = waitUntilProxyServes();
  return true;
}

std::uint32_t VeltoWebsocketProxyClient::waitUntilProxyServes() {
  // The queues can outlive a proxy that died (this client still holds them), and a proxy that
  // is starting skips every request published before it began to read: registering before it
  // reads would go unanswered. A proxy names itself in the owner object only once it reads.
  const MonotonicTime start = now();
  do {
    int error = 0;
    const platform::SharedMemory owner = platform::SharedMemory::openExisting(setup_.ownerName, error);
    const platform::SharedMemoryView view =
        owner ? owner.map(sizeof(std::uint32_t), error) : platform::SharedMemoryView{};
    if (view) {
      const std::uint32_t pid =
          std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(view.data())).load(std::memory_order_acquire);
      if (pid != 0 && platform::isProcessAlive(pid)) return pid;
    }
    progress();
    platform::yieldThread();
  } while (now() - start < kPolicy.launchWait);
  logLine(LogLevel::DEBUG, "No proxy named in " + setup_.ownerName + "; registering all the same");
  return 0;
}

VeltoWebsocketProxyClient::Registration VeltoWebsocketProxyClient::registerClient(bool last) {
  const PlacedRequest<RegisterMessage> placed = writeRequest<RegisterMessage>(
      *requestQueue_, pid_, MessageType::Register, [&](RegisterMessage& r) { copyText(r.name, name_); });
  const RegisterMessage* record = placed.record;
  const auto unanswered = [&] {
    if (namedProxy_ != 0 && !platform::isProcessAlive(namedProxy_) && !last) return Registration::ProxyEnded;
    showError("Unable to connect to websocket_proxy. timeout");
    return Registration::Failed;
  };
  if (!record) return unanswered();  // the proxy left no room on its request queue
  noteSent();
  if (!waitForStatus(record->header, placed.index, milliseconds(kRegisterReplyWaitMs), namedProxy_))
    return unanswered();
  const bool failed = record->header.loadStatus() == Message::Status::Failed;
  const std::string error(fieldText(record->error_text));
  const std::uint32_t server = record->server_pid;
  if (!answerStillInPlace(placed.index, "Register")) return unanswered();
  lastSeen_.store(now(), std::memory_order_relaxed);
  if (failed) {
    showError(error);
    return Registration::Failed;
  }
  claimStatusSlot();
  serverPid_.store(server, std::memory_order_release);
  logLine(LogLevel::INFO, "Proxy server connected, pid=" + std::to_string(server));
  return Registration::Registered;
}

bool VeltoWebsocketProxyClient::waitForStatus(const Message& record, std::uint64_t index, milliseconds timeout,
                                              std::uint32_t server) {
  const MonotonicTime start = now();
  MonotonicTime checked = start;
  while (record.loadStatus() == Message::Status::Pending) {
    // Other clients' records wrapped the ring onto this one: no answer will come.
    if (!requestStillInPlace(*requestQueue_, index)) return false;
    const MonotonicTime t = now();
    if (t - start > timeout) return false;
    // Nor will it from a proxy that has ended; asking the system costs a call, so not every turn.
    if (server != 0 && t - checked >= kPolicy.serverCheck) {
      checked = t;
      if (record.loadStatus() == Message::Status::Pending && !platform::isProcessAlive(server)) return false;
    }
    progress();
    if (!sendHeartbeat(t)) platform::yieldThread();
  }
  return true;
}

bool VeltoWebsocketProxyClient::answerStillInPlace(std::uint64_t index, const std::string& request) {
  if (requestStillInPlace(*requestQueue_, index)) return true;
  logLine(LogLevel::ERROR, request +
                               " request overwritten on the request queue before its answer was read; "
                               "taken as failed");
  return false;
}

bool VeltoWebsocketProxyClient::sendHeartbeat(MonotonicTime t) {
  if (serverPid() == 0 || !requestQueue_) return false;
  if (t <= lastSent_.load(std::memory_order_relaxed) + kHeartbeatIdle) return false;
  writeHeader(*requestQueue_, pid_, MessageType::Heartbeat);
  lastSent_.store(t, std::memory_order_relaxed);
  if (requestWakeup_) requestWakeup_.notifyAll();
  return true;
}

void VeltoWebsocketProxyClient::claimStatusSlot() {
  if (statusSlot_.load(std::memory_order_acquire) >= 0) return;
  int error = 0;
  // An older proxy may lack the object: the link works without it.
  if (!status_) status_ = StatusBlock::open(setup_.statusName, error);
  if (!status_) return;
  const int slot = status_->claimSlot(pid_);
  if (slot < 0) return;
  status_->noteReadIndex(slot, readIndex_);
  statusSlot_.store(slot, std::memory_order_release);
}

void VeltoWebsocketProxyClient::releaseStatusSlot() {
  if (statusSlot_.exchange(-1, std::memory_order_acq_rel) >= 0) status_->releaseSlotsOf(pid_);
}

void VeltoWebsocketProxyClient::noteSent() {
  lastSent_.store(now(), std::memory_order_relaxed);
  if (requestWakeup_) requestWakeup_.notifyAll();
}

std::uint32_t VeltoWebsocketProxyClient::parkLimitMs(MonotonicTime t) const {
  // Wakes in time for the next heartbeat of its own; the proxy's records wake it otherwise.
  const MonotonicTime beatDue = lastSent_.load(std::memory_order_relaxed) + kHeartbeatIdle + milliseconds(1);
  if (beatDue <= t) return 0;
  const auto left = std::chrono::duration_cast<milliseconds>(beatDue - t);
  return static_cast<std::uint32_t>(std::min(left, kPolicy.maxPark).count());
}

void VeltoWebsocketProxyClient::unregisterClient() {
  releaseStatusSlot();
  if (requestQueue_) {
    writeHeader(*requestQueue_, pid_, MessageType::Unregister);
    noteSent();
  }
  serverPid_.store(0, std::memory_order_release);
  logLine(LogLevel::INFO, "Unregistered, pid=" + std::to_string(pid_));
}

std::pair<std::uint32_t, bool> VeltoWebsocketProxyClient::openWs(const std::string& url,
                                                                 const std::array<std::uint8_t, 32>& credentials) {
  if (url.size() > kMaxUrlLength) {
    showError("URL is to long. limit is 255 character");
    return {0, false};
  }
  if (serverPid() == 0 || !requestQueue_) {
    logLine(LogLevel::DEBUG, "Open ws: not registered");
    return {0, false};
  }
  const PlacedRequest<OpenMessage> placed =
      writeRequest<OpenMessage>(*requestQueue_, pid_, MessageType::Open, [&](OpenMessage& r) {
        copyText(r.url, url);
        std::memcpy(r.credentials, credentials.data(), sizeof r.credentials);
      });
  const OpenMessage* record = placed.record;
  if (!record) {
    logLine(LogLevel::ERROR, "Open: the proxy is not reading its request queue");
    return {0, false};
  }
  noteSent();
  if (!waitForStatus(record->header, placed.index, milliseconds(kOpenReplyWaitMs), serverPid())) {
    if (answerStillInPlace(placed.index, "Open")) logLine(LogLevel::DEBUG, "open ws timedout");
    return {0, false};
  }
  const bool failed = record->header.loadStatus() == Message::Status::Failed;
  const std::string error(fieldText(record->error_text));
  const std::uint32_t id = record->ws_id;
  const bool isNew = record->is_new != 0;
  if (!answerStillInPlace(placed.index, "Open")) return {0, false};
  lastSeen_.store(now(), std::memory_order_relaxed);
  if (failed) {
    showError(error);
    return {0, false};
  }
  logLine(LogLevel::DEBUG, "ws connected. id=" + std::to_string(id) + ", new=" + (isNew ? "1" : "0"));
  return {id, isNew};
}

bool VeltoWebsocketProxyClient::closeWs(std::uint32_t ws_id) {
  if (!requestQueue_ || serverPid() == 0) {
    // Not registered: the proxy holds nothing of this client that a request could release.
    logLine(LogLevel::DEBUG, "Close ws " + std::to_string(ws_id) + ": not registered");
    return false;
  }
  const PlacedRequest<CloseMessage> placed =
      writeRequest<CloseMessage>(*requestQueue_, pid_, MessageType::Close, [&](CloseMessage& r) { r.ws_id = ws_id; });
  if (!placed.record) {
    logLine(LogLevel::ERROR, "Close ws " + std::to_string(ws_id) + ": the proxy is not reading its request queue");
    return false;
  }
  noteSent();
  logLine(LogLevel::INFO, "Close ws " + std::to_string(ws_id));
  if (!waitForStatus(placed.record->header, placed.index, milliseconds(kCloseReplyWaitMs), serverPid())) {
    if (answerStillInPlace(placed.index, "Close")) logLine(LogLevel::DEBUG, "Close ws timedout");
    return false;
  }
  if (!answerStillInPlace(placed.index, "Close")) return false;
  unregisterClient();
  return true;
}

SubscribeReply VeltoWebsocketProxyClient::subscribe(std::uint32_t ws_id, std::string_view symbols, std::uint8_t kinds) {
  const std::string first(symbols.substr(0, symbols.find(',')));
  if (!requestQueue_ || first.empty() || symbols.size() > kMaxSymbolListLength) return SubscribeReply::NoReply;
  const PlacedRequest<SubscribeMessage> placed =
      writeRequest<SubscribeMessage>(*requestQueue_, pid_, MessageType::Subscribe, symbols, [&](SubscribeMessage& r) {
        copyText(r.symbol, first);
        r.ws_id = ws_id;
        r.kinds = kinds;
      });
  const SubscribeMessage* record = placed.record;
  if (!record) return SubscribeReply::NoReply;
  noteSent();
  if (!waitForStatus(record->header, placed.index, milliseconds(kSubscribeReplyWaitMs), serverPid())) {
    if (answerStillInPlace(placed.index, "Subscribe " + first))
      logLine(LogLevel::DEBUG, "Subscribe " + first + " timedout");
    return SubscribeReply::NoReply;
  }
  const bool already = record->header.loadStatus() == Message::Status::Succeeded && record->already_subscribed != 0;
  if (!answerStillInPlace(placed.index, "Subscribe " + first)) return SubscribeReply::NoReply;
  return already ? SubscribeReply::AlreadySubscribed : SubscribeReply::Answered;
}

void VeltoWebsocketProxyClient::send(std::uint32_t ws_id, std::string_view text) {
  if (!requestQueue_) return;
  if (!writeRecord<SendMessage>(*requestQueue_, pid_, MessageType::Send, text,
                                [&](SendMessage& r) { r.ws_id = ws_id; })) {
    logLine(LogLevel::ERROR, "Send on ws " + std::to_string(ws_id) +
                                 ": text too long for one record, or the proxy is not reading its request queue");
    return;
  }
  noteSent();
}

void VeltoWebsocketProxyClient::publishUnsubscribe(std::uint32_t ws_id, const std::vector<std::string>& symbols,
                                                   std::uint8_t kinds) {
  if (!requestQueue_) return;
  for (const std::string& list : symbolLists(symbols)) {
    if (writeRecord<SubscribeMessage>(*requestQueue_, pid_, MessageType::Unsubscribe, list, [&](SubscribeMessage& r) {
          copyText(r.symbol, std::string_view(list).substr(0, list.find(',')));
          r.ws_id = ws_id;
          r.kinds = kinds;
        }))
      noteSent();
  }
}

void VeltoWebsocketProxyClient::readLoop(const std::atomic<bool>& running, WebsocketProxyCallback& callback) {
  // The parts of one stream message are published back to back, and the next message comes
  // milliseconds later: a short spin takes a burst whole, then the thread soon parks instead of
  // yielding for half a millisecond after every message.
  QueueIdleWait idle(setup_.idleWait ? &eventWakeup_ : nullptr);
  const auto recordWaits = [this] {
    std::uint64_t at = readIndex_;
    return eventQueue_->read(at).first != nullptr;
  };
  while (running.load(std::memory_order_acquire)) {
    const std::uint32_t server = serverPid();
    if (server == 0) return;  // given up or left: a new registration starts a new reader
    const MonotonicTime t = now();
    std::uint64_t lost = 0;
    const std::uint32_t count = eventQueue_->read_copy(readIndex_, record_.data(), lost);
    if (lost != 0) noteLost(lost, callback);
    const unsigned char* bytes = count != 0 ? record_.data() : nullptr;
    if (bytes) {
      // Only this client's proxy shows it is alive: a proxy started after it died writes into
      // the same queues, and its heartbeats must not hide the death.
      const Message* header = viewRecord<Message>(bytes, count);
      if (!header || header->pid != server) continue;
      lastSeen_.store(t, std::memory_order_relaxed);
      noteReadProgress();
      handleRecord(bytes, count, callback);
      idle.worked();
    }
    const bool beat = sendHeartbeat(t);
    if (!bytes) {
      catchUpIfLapped(t, callback);
      const MonotonicTime seen = lastSeen_.load(std::memory_order_relaxed);
      if (seen != MonotonicTime{} && t > seen + kProxySilenceLimit) {
        giveProxyUp(t, callback);
        return;
      }
      if (!beat) idle.idle(parkLimitMs(t), recordWaits);
    }
  }
}

void VeltoWebsocketProxyClient::catchUpIfLapped(MonotonicTime t, WebsocketProxyCallback& callback) {
  // A reader that fell a whole ring behind can stand where no record of the current lap
  // starts, and would see nothing, ever: it goes on with the oldest record still whole. The
  // look goes to the writers' reservation counter, so a polling reader takes it a few times a
  // second only, not on every quiet pass.
  if (t >= lastLapCheck_ && t - lastLapCheck_ < kLapCheckEvery) return;
  lastLapCheck_ = t;
  std::uint64_t lost = 0;
  if (!eventQueue_->catch_up(readIndex_, lost)) return;
  noteLost(lost, callback);
  noteReadProgress();
}

void VeltoWebsocketProxyClient::noteLost(std::uint64_t bytes, WebsocketProxyCallback& callback) {
  lostBytes_ += bytes;
  logLine(LogLevel::WARNING, "Broadcast queue lapped this client: " + std::to_string(bytes) +
                                 " bytes of records lost (" + std::to_string(lostBytes_) + " in all)");
  // What was lost may have been a subscription's answer, a close or part of a message: the
  // stream starts over as after a reconnect.
  callback.onReset();
}

void VeltoWebsocketProxyClient::giveProxyUp(MonotonicTime t, WebsocketProxyCallback& callback) {
  // The times in milliseconds of the monotonic clock.
  logLine(LogLevel::INFO, "Server " + std::to_string(serverPid()) +
                              " heatbeat timeout. now=" + std::to_string(millisOf(t)) +
                              ", last_seen=" + std::to_string(millisOf(lastSeen_.load(std::memory_order_relaxed))));
  serverPid_.store(0, std::memory_order_release);
  const std::vector<std::uint32_t> ids(websockets_.begin(), websockets_.end());
  websockets_.clear();
  for (std::uint32_t id : ids) callback.onWsClosed(id);
}

void VeltoWebsocketProxyClient::handleRecord(const unsigned char* bytes, std::uint32_t count,
                                             WebsocketProxyCallback& callback) {
  switch (static_cast<MessageType>(bytes[offsetof(Message, type)])) {
    case MessageType::Open: {
      const OpenMessage* open = viewRecord<OpenMessage>(bytes, count);
      if (!open) return;
      const std::uint32_t initiator = open->initiator;
      logLine(LogLevel::DEBUG, "handleWsOPen, initiator=" + std::to_string(initiator));
      if (initiator != pid_) return;
      const std::uint32_t id = open->ws_id;
      websockets_.insert(id);
      callback.onWsOpened(id);
      return;
    }
    case MessageType::Close: {
      const CloseMessage* close = viewRecord<CloseMessage>(bytes, count);
      if (!close) return;
      const std::uint32_t id = close->ws_id;
      if (websockets_.erase(id) == 0) {
        logLine(LogLevel::DEBUG, "Ws closed. socket not found. id=" + std::to_string(id));
        return;
      }
      callback.onWsClosed(id);
      return;
    }
    case MessageType::Data: {
      const DataMessage* data = viewRecord<DataMessage>(bytes, count);
      if (!data) return;
      const std::uint32_t id = data->ws_id;
      if (!websockets_.count(id)) {
        logLine(LogLevel::DEBUG, "Ws data. socket not found. id=" + std::to_string(id));
        return;
      }
      callback.onWsData(id, reinterpret_cast<const char*>(tailOf(*data)), data->len, data->remaining);
      if (setup_.dataHandled) setup_.dataHandled();
      return;
    }
    case MessageType::Error: {
      const ErrorMessage* error = viewRecord<ErrorMessage>(bytes, count);
      if (!error) return;
      const std::uint32_t id = error->ws_id;
      const char* text = reinterpret_cast<const char*>(tailOf(*error));
      if (!websockets_.count(id)) {
        logLine(LogLevel::DEBUG,
                "Ws error. socket not found. id=" + std::to_string(id) + " err=" + std::string(text, error->len));
        return;
      }
      callback.onWsError(id, error->len ? text : nullptr, error->len);
      return;
    }
    default:
      return;  // heartbeats only show the proxy is alive
  }
}

namespace {

// Set once the library's unload runs under Windows' loader lock.
std::atomic<bool> gJoinsForbidden{false};

// What a thread that has left the loop still runs in the library's code (the runtime's end of
// a thread is linked into the library on Windows) before it waits for the loader, outside it.
constexpr std::chrono::milliseconds kLastSteps{100};

}  // namespace

void ProxyReader::forbidJoins() { gJoinsForbidden.store(true, std::memory_order_release); }

void ProxyReader::start() {
  if (thread_.joinable()) {
    if (!left_.load(std::memory_order_acquire)) return;
    stop();  // ended on its own (the proxy was given up): a new registration needs a new one
  }
  running_.store(true, std::memory_order_release);
  left_.store(false, std::memory_order_release);
  thread_ = std::thread([this] {
    link_.readLoop(running_, callback_);
    left_.store(true, std::memory_order_release);
  });
}

void ProxyReader::stop() {
  if (!thread_.joinable()) return;
  running_.store(false, std::memory_order_release);
  if (!gJoinsForbidden.load(std::memory_order_acquire)) {
    thread_.join();
    return;
  }
  while (!left_.load(std::memory_order_acquire)) platform::yieldThread();
  thread_.detach();
  std::this_thread::sleep_for(kLastSteps);
}

}  // namespace velto::websocket
