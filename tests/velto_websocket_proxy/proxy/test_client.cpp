/*
 * Plays a client of the proxy over two shared queues. A request is written as a record on the
 * request queue, and the proxy answers by changing the status and fields of that same record,
 * which the calling thread polls. Meanwhile a reader thread takes records off the broadcast queue,
 * sorts them into containers under lock_ and sends heartbeats; the wait functions poll those
 * containers. attach() has to succeed before a request is made, and registerClient() before
 * broadcasts count, since records are matched against the process id its reply delivers.
 */
#include "test_client.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/process.h"
#include "velto_websocket_proxy/proxy_record_view.h"
#include "velto_websocket_proxy/proxy_timing.h"
#include "velto_websocket_proxy/queue_idle_wait.h"

namespace velto::websocket::testing {

namespace {

constexpr Millis kRegisterWait{kRegisterReplyWaitMs};
constexpr Millis kOpenWait{kOpenReplyWaitMs};
constexpr Millis kCloseWait{kCloseReplyWaitMs};
constexpr Millis kSubscribeWait{kSubscribeReplyWaitMs};
// Send and Unsubscribe are not waited for by a plugin; the tests still want their answer.
constexpr Millis kOtherWait{10000};

std::int64_t nowMs() { return platform::wallClockMillis(); }

std::string_view textOf(const unsigned char* bytes, std::uint32_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

// Pending would come out as Failed here, so await() sorts it out before calling.
Outcome outcomeOf(Message::Status status) {
  return status == Message::Status::Succeeded ? Outcome::Succeeded : Outcome::Failed;
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of
// zero. The steady clock keeps the wait independent of changes to the wall clock.
template <class Predicate>
bool pollUntil(Millis timeout, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::uint64_t fingerprint(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    // Without the cast a byte above 127 could be sign-extended where char is signed, flipping the
    // upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::int64_t wallClockMicros() { return platform::wallClock100ns() / 10; }

ProxyTestClient::ProxyTestClient() : pid_(platform::currentProcessId()) {}

// The reader uses the queues and containers of this object, so it must have ended before they are
// destroyed. It isn't joinable if attach() never succeeded.
ProxyTestClient::~ProxyTestClient() {
  running_.store(false);
  if (reader_.joinable()) reader_.join();
}

bool ProxyTestClient::attach(Millis timeout) {
  const bool attached = pollUntil(timeout, [&] {
    try {
      // Opening throws while a queue doesn't exist yet. If the first opens and the second doesn't,
      // the next try opens both anew; exceptions of other types end the wait.
      events_ = std::make_unique<ByteQueue>(kServerClientQueueName);
      requests_ = std::make_unique<ByteQueue>(kClientServerQueueName);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  });
  if (!attached) return false;
  // The wake-ups and the reading position are set before the thread starts, because the reader
  // uses them without a lock.
  if (parking_) {
    request_wakeup_ = openQueueWakeup(kClientServerQueueName);
    event_wakeup_ = openQueueWakeup(kServerClientQueueName);
  }
  read_index_ = events_->initial_reading_index();
  // Set before the thread starts, or readLoop() could see false and end at once.
  running_.store(true);
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

// Called after a record is written, so that a woken proxy finds it. The time noted puts off the
// next heartbeat, as any request shows the client is alive.
void ProxyTestClient::noteSent() {
  last_sent_ms_.store(nowMs());
  if (request_wakeup_) request_wakeup_.notifyAll();
}

// Returns the record inside the queue itself, where the answer will appear, or nullptr when a tail
// doesn't fit. For a record type without a tail, `tail` is ignored.
template <class Record, class Fill>
Record* ProxyTestClient::request(MessageType type, std::string_view tail, Fill&& fill) {
  Record* record;
  if constexpr (TailedRecord<Record>) {
    record = writeRecord<Record>(*requests_, pid_, type, tail, fill);
  } else {
    record = writeRecord<Record>(*requests_, pid_, type, fill);
  }
  noteSent();
  return record;
}

// A timeout doesn't withdraw the request; the proxy may still answer it later.
Outcome ProxyTestClient::await(const Message& header, Millis timeout) {
  Message::Status status = Message::Status::Pending;
  pollUntil(timeout, [&] { return (status = header.loadStatus()) != Message::Status::Pending; });
  return status == Message::Status::Pending ? Outcome::Timeout : outcomeOf(status);
}

Outcome ProxyTestClient::registerClient(std::string_view name, std::string* error_text) {
  RegisterMessage* record =
      request<RegisterMessage>(MessageType::Register, {}, [&](RegisterMessage& r) { copyText(r.name, name); });
  const Outcome outcome = await(record->header, kRegisterWait);
  if (outcome == Outcome::Succeeded) {
    // From here on handle() accepts the proxy's broadcasts and the reader sends heartbeats.
    server_pid_.store(record->server_pid);
    int error = 0;
    // The block and the slot are kept when the client registers again. status_ is filled before
    // the slot number is stored, because the reader takes a slot of 0 or more as leave to use it.
    if (!status_) status_ = StatusBlock::open(kStatusBlockName, error);
    if (status_ && status_slot_.load() < 0) status_slot_.store(status_->claimSlot(pid_));
  }
  if (error_text != nullptr) *error_text = fieldText(record->error_text);
  return outcome;
}

OpenReply ProxyTestClient::open(std::string_view url, std::string_view credentials) {
  // Taken before the request is written, so the notice can't slip past the scan. This position is
  // separate from the reader's, which goes on undisturbed.
  std::uint64_t scan = events_->initial_reading_index();
  OpenMessage* record = request<OpenMessage>(MessageType::Open, {}, [&](OpenMessage& r) {
    copyText(r.url, url);
    std::memcpy(r.credentials, credentials.data(), std::min(credentials.size(), sizeof r.credentials));
  });
  OpenReply reply;
  reply.outcome = await(record->header, kOpenWait);
  const std::uint64_t replied_at = events_->initial_reading_index();
  reply.ws_id = record->ws_id;
  reply.is_new = record->is_new != 0;
  reply.error_text = fieldText(record->error_text);
  if (reply.outcome != Outcome::Succeeded) return reply;
  // Everything reserved on the broadcast queue before the reply was seen; the notice must be
  // among it.
  while (scan < replied_at) {
    const auto [bytes, count] = events_->read(scan);
    // Nothing readable at this position although it was reserved before the reply was seen:
    // notice_first stays false.
    if (bytes == nullptr) break;
    const auto* notice = viewRecord<OpenMessage>(bytes, count);
    // Other clients' notices pass through the same queue; it must come from this proxy, name this
    // process as initiator and carry the id of the reply.
    if (notice != nullptr && notice->header.type == MessageType::Open && notice->header.pid == serverPid() &&
        notice->initiator == pid_ && notice->ws_id == reply.ws_id) {
      reply.notice_first = true;
      break;
    }
  }
  return reply;
}

Outcome ProxyTestClient::close(std::uint32_t ws_id) {
  CloseMessage* record = request<CloseMessage>(MessageType::Close, {}, [&](CloseMessage& r) { r.ws_id = ws_id; });
  const Outcome outcome = await(record->header, kCloseWait);
  // A Failed answer also drops the websocket; after a timeout it stays held. If this runs before
  // the reader meets the close notice, handle() finds nothing to erase and waitClosed() won't
  // report the id.
  if (outcome != Outcome::Timeout) {
    // Like a plugin, the client stops taking the websocket's records once it left it.
    std::lock_guard<std::mutex> guard(lock_);
    held_.erase(ws_id);
    partial_.erase(ws_id);
  }
  return outcome;
}

Outcome ProxyTestClient::send(std::uint32_t ws_id, std::string_view text) {
  SendMessage* record = request<SendMessage>(MessageType::Send, text, [&](SendMessage& r) { r.ws_id = ws_id; });
  return record == nullptr ? Outcome::Failed : await(record->header, kOtherWait);
}

Outcome ProxyTestClient::subscribe(std::uint32_t ws_id, std::uint8_t kinds, std::string_view symbols, bool* already) {
  SubscribeMessage* record = request<SubscribeMessage>(MessageType::Subscribe, symbols, [&](SubscribeMessage& r) {
    // The fixed field takes the first symbol, the tail the whole list: "AAPL,MSFT" puts AAPL here.
    // Without a comma find() gives npos and the whole text is taken.
    copyText(r.symbol, symbols.substr(0, symbols.find(',')));
    r.ws_id = ws_id;
    r.kinds = kinds;
  });
  if (record == nullptr) return Outcome::Failed;
  const Outcome outcome = await(record->header, kSubscribeWait);
  if (already != nullptr) *already = record->already_subscribed != 0;
  return outcome;
}

Outcome ProxyTestClient::unsubscribe(std::uint32_t ws_id, std::uint8_t kinds, std::string_view symbols) {
  SubscribeMessage* record = request<SubscribeMessage>(MessageType::Unsubscribe, symbols, [&](SubscribeMessage& r) {
    copyText(r.symbol, symbols.substr(0, symbols.find(',')));
    r.ws_id = ws_id;
    r.kinds = kinds;
  });
  return record == nullptr ? Outcome::Failed : await(record->header, kOtherWait);
}

void ProxyTestClient::unregisterClient() {
  writeHeader(*requests_, pid_, MessageType::Unregister);
  noteSent();
  // No answer is awaited. Zero makes handle() drop further broadcasts and stops the heartbeats,
  // but what was collected stays available.
  server_pid_.store(0);
}

Message::Status ProxyTestClient::writeRaw(const std::string& bytes, Millis wait) {
  const std::uint64_t index = requests_->reserve(bytes.size());
  unsigned char* record = &(*requests_)[index];
  std::memcpy(record, bytes.data(), bytes.size());
  requests_->publish(index, bytes.size());
  noteSent();
  // A record this short has no complete header, and reading a status would touch bytes beyond it.
  // The full wait still passes, giving the proxy time to react.
  if (bytes.size() < sizeof(Message)) {
    std::this_thread::sleep_for(wait);
    return Message::Status::Pending;
  }
  const auto* header = reinterpret_cast<const Message*>(record);
  Message::Status status = Message::Status::Pending;
  pollUntil(wait, [&] { return (status = header->loadStatus()) != Message::Status::Pending; });
  return status;
}

void ProxyTestClient::sendHeartbeatIfDue() {
  if (serverPid() == 0 || !heartbeats_.load()) return;
  // last_sent_ms_ is written by both threads, so requests of the caller postpone the heartbeat the
  // reader would send.
  if (nowMs() - last_sent_ms_.load() <= static_cast<std::int64_t>(kHeartbeatIdleMs)) return;
  writeHeader(*requests_, pid_, MessageType::Heartbeat);
  noteSent();
}

void ProxyTestClient::readLoop() {
  QueueIdleWait idle(&event_wakeup_);
  while (running_.load()) {
    if (!reading_.load()) {
      sendHeartbeatIfDue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto [bytes, count] = events_->read(read_index_);
    if (bytes != nullptr) {
      // read() has already moved read_index_ past this record, so the position shown to the proxy
      // includes it.
      if (const int slot = status_slot_.load(); slot >= 0) status_->noteReadIndex(slot, read_index_);
      handle(bytes, count);
      idle.worked();
    } else if (event_wakeup_) {
      idle.idle(50, [this] {
        // Looks ahead with a copy of the position; passing read_index_ itself would step over a
        // record that was never handled.
        std::uint64_t at = read_index_;
        return events_->read(at).first != nullptr;
      });
    } else if (const std::int64_t wait = idle_wait_us_.load(std::memory_order_relaxed); wait > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
    } else {
      std::this_thread::yield();
    }
    // Checked after each pass, so a steady flow of records can't hold the heartbeats back.
    sendHeartbeatIfDue();
  }
}

void ProxyTestClient::handle(const unsigned char* bytes, std::uint32_t count) {
  const Message* header = viewRecord<Message>(bytes, count);
  // Before registration serverPid() is 0, and a record with pid 0 would match it without the
  // separate test.
  if (header == nullptr || header->pid == 0 || header->pid != serverPid()) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Fields of records are packed: they are copied out before containers take references.
  switch (header->type) {
    case MessageType::Heartbeat:
      heartbeat_times_.push_back(nowMs());
      break;
    case MessageType::Open:
      if (const auto* notice = viewRecord<OpenMessage>(bytes, count); notice && notice->initiator == pid_) {
        const std::uint32_t ws_id = notice->ws_id;
        held_.insert(ws_id);
      }
      break;
    case MessageType::Close:
      if (const auto* notice = viewRecord<CloseMessage>(bytes, count)) {
        const std::uint32_t ws_id = notice->ws_id;
        // Notices for websockets this client doesn't hold are ignored, so closed_ gains just ids
        // that were held until then.
        if (held_.erase(ws_id) != 0) {
          closed_.insert(ws_id);
          partial_.erase(ws_id);
        }
      }
      break;
    case MessageType::Data: {
      const auto* data = viewRecord<DataMessage>(bytes, count);
      if (data == nullptr) break;
      const std::uint32_t ws_id = data->ws_id;
      if (held_.count(ws_id) == 0) break;
      Partial& partial = partial_[ws_id];
      const std::uint32_t length = data->len;
      const std::uint32_t remaining = data->remaining;
      // Each part must account for what the one before left open. A frame of 2500 bytes in parts
      // of 1000, 1000 and 500 has 1500, 500 and 0 remaining: the second part gives 1000 + 500 =
      // 1500, the third 500 + 0 = 500. The first part has nothing to be compared with, and a
      // mismatch is counted but its bytes are still joined.
      if (partial.open && partial.still_to_come != length + remaining) ++broken_frames_;
      partial.bytes.append(textOf(tailOf(*data), length));
      if (remaining != 0) {
        partial.open = true;
        partial.still_to_come = remaining;
        break;
      }
      frames_.push_back(Frame{ws_id, std::move(partial.bytes), wallClockMicros()});
      // The string was moved from, so the entry is reset for the next frame's first part.
      partial = Partial{};
      break;
    }
    case MessageType::Error:
      // Kept whoever holds the websocket: a failed send names an id that may be unknown.
      if (const auto* error = viewRecord<ErrorMessage>(bytes, count)) {
        const std::uint32_t ws_id = error->ws_id;
        errors_.emplace_back(ws_id, std::string(textOf(tailOf(*error), error->len)));
      }
      break;
    default:
      break;
  }
}

std::optional<Frame> ProxyTestClient::waitFrame(std::uint32_t ws_id, const std::function<bool(const Frame&)>& match,
                                                Millis timeout) {
  std::optional<Frame> found;
  // Kept outside the polled function, so each poll resumes after the frames already rejected. A
  // new call starts at the front again, as a found frame is copied and not removed.
  std::size_t looked_at = 0;
  pollUntil(timeout, [&] {
    std::lock_guard<std::mutex> guard(lock_);
    for (; looked_at < frames_.size(); ++looked_at) {
      const Frame& frame = frames_[looked_at];
      // `match` runs with lock_ held and must not call functions of this client that take it, or
      // it would deadlock.
      if ((ws_id == 0 || frame.ws_id == ws_id) && match(frame)) {
        found = frame;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Frame> ProxyTestClient::takeFrames() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Frame> taken(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  // The moved-from frames are still in the queue until this. Frames still being joined are in
  // partial_ and aren't touched.
  frames_.clear();
  return taken;
}

bool ProxyTestClient::waitClosed(std::uint32_t ws_id, Millis timeout) {
  return pollUntil(timeout, [&] {
    std::lock_guard<std::mutex> guard(lock_);
    // Ids stay in closed_, so waiting again for the same one returns at once.
    return closed_.count(ws_id) != 0;
  });
}

std::optional<std::string> ProxyTestClient::waitError(std::uint32_t ws_id, std::string_view contains, Millis timeout) {
  std::optional<std::string> found;
  pollUntil(timeout, [&] {
    std::lock_guard<std::mutex> guard(lock_);
    // Errors are kept after being found: the oldest match is returned, also on a later call. An
    // empty `contains` matches any text.
    for (const auto& [id, text] : errors_) {
      if (id == ws_id && text.find(contains) != std::string::npos) {
        found = text;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ProxyTestClient::holds(std::uint32_t ws_id) {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.count(ws_id) != 0;
}

std::uint64_t ProxyTestClient::brokenFrames() {
  std::lock_guard<std::mutex> guard(lock_);
  return broken_frames_;
}

std::vector<std::int64_t> ProxyTestClient::heartbeatGaps() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::int64_t> gaps;
  // Fewer than two heartbeats give no gaps; times of 100, 350 and 600 give 250 and 250.
  for (std::size_t i = 1; i < heartbeat_times_.size(); ++i)
    gaps.push_back(heartbeat_times_[i] - heartbeat_times_[i - 1]);
  return gaps;
}

}  // namespace velto::websocket::testing
