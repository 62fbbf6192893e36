/*
 * Plays the proxy's side of the shared memory protocol for a client under test. The stub's thread
 * takes requests from one queue and writes each reply into the request's own record, with the
 * status last; broadcasts go out through the other queue, from that thread or the test's. The
 * script, the handler and the recorded requests are shared under mutex_, and each request works on
 * copies of the first two, so callbacks run without the lock.
 */
#include "stub_proxy.h"

#include <chrono>
#include <cstring>

#include "platform/process.h"
#include "velto_websocket_proxy/proxy_record_view.h"

namespace kavory::testing {

using namespace velto::websocket;

namespace {

template <class Record>
std::string tailText(const Record& record) {
  return std::string(reinterpret_cast<const char*>(tailOf(record)), record.len);
}

}  // namespace

// The process id keeps test programs running side by side apart, the counter the calls within one:
// the first call in process 4321 gives "KavoryStreamTest_4321_0_client_server" as its request
// queue.
QueueNames QueueNames::unique() {
  static std::atomic<int> counter{0};
  const std::string stem =
      "KavoryStreamTest_" + std::to_string(platform::currentProcessId()) + "_" + std::to_string(counter.fetch_add(1));
  return {stem + "_client_server", stem + "_server_client", stem + "_owner"};
}

bool eventually(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

StubProxy::StubProxy(QueueNames names, std::uint32_t pid, bool serving, bool wakeups)
    : names_(std::move(names)), pid_(pid ? pid : platform::currentProcessId()) {
  requests_ = std::make_unique<ByteQueue>(kClientServerQueueSize, names_.request);
  events_ = std::make_unique<ByteQueue>(1u << 20, names_.event);
  int error = 0;
  if (wakeups)
    eventWakeup_ = platform::SharedWakeup::createOrOpen(names_.event + velto::websocket::kWakeupSuffix, error);
  // The thread starts only after both queues and the wake-up exist, because run() uses them at
  // once for requests and heartbeats. The owner is named last, when requests are already being
  // read.
  thread_ = std::thread([this] { run(); });
  owner_ = platform::SharedMemory::createOrOpen(names_.owner, sizeof(std::uint32_t), error);
  if (owner_) ownerView_ = owner_.map(sizeof(std::uint32_t), error);
  if (serving) nameOwner();
}

// The release store lets a client that loads the pid with acquire also see what was written before
// it. Without a mapped owner object this does nothing.
void StubProxy::nameOwner() {
  // Like the proxy, it names itself as the owner once it reads requests.
  if (ownerView_)
    std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(ownerView_.data()))
        .store(pid_, std::memory_order_release);
}

// The join comes before any member is destroyed, so run() cannot touch a queue that is gone. A
// callback must not destroy the stub, as its thread would then join itself.
StubProxy::~StubProxy() {
  running_.store(false);
  thread_.join();
}

// `change` runs with mutex_ held and must not call back into methods that lock it, such as
// requests() or script(). A request already being answered keeps the answers it copied.
void StubProxy::script(const std::function<void(Answers&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(answers_);
}

void StubProxy::onRequest(std::function<void(StubProxy&, const ClientRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<ClientRequest> StubProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void StubProxy::forgetRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.clear();
}

std::vector<ClientRequest> StubProxy::requestsOf(MessageType type) const {
  std::vector<ClientRequest> found;
  for (const ClientRequest& r : requests())
    if (r.type == type) found.push_back(r);
  return found;
}

bool StubProxy::waitForRequests(MessageType type, std::size_t n) const {
  // A request is recorded before its status is stored, so this can hold while the client is still
  // waiting for the reply.
  return eventually([&] { return count(type) >= n; });
}

bool StubProxy::waitUntilAllRead() const {
  // run() stores readIndex_ after answer() has returned, so a match means the last request was
  // handled to the end, its handler included. The target is read anew on each poll, so requests
  // written meanwhile count too.
  return eventually([&] { return readIndex_.load() == requests_->initial_reading_index(); });
}

void StubProxy::openNotice(std::uint32_t wsId, std::uint32_t initiator) {
  writeRecord<OpenMessage>(*events_, pid_, MessageType::Open, [&](OpenMessage& r) {
    r.ws_id = wsId;
    r.initiator = initiator;
    r.is_new = 1;
  });
  broadcasted();
}

void StubProxy::closeNotice(std::uint32_t wsId) {
  writeRecord<CloseMessage>(*events_, pid_, MessageType::Close, [&](CloseMessage& r) { r.ws_id = wsId; });
  broadcasted();
}

void StubProxy::data(std::uint32_t wsId, std::string_view text, std::uint32_t remaining, std::uint32_t pid) {
  // Rounds up to whole records, with an empty text still taking one: kMaxDataPerRecord + 1 bytes
  // count as 2. Counting comes before writing, so the count never lags behind what a client has
  // received. Records under another pid are left out.
  if (pid == 0 || pid == pid_)
    dataRecords_ += std::max<std::size_t>(1, (text.size() + kMaxDataPerRecord - 1) / kMaxDataPerRecord);
  writeData(*events_, pid ? pid : pid_, wsId, text, remaining);
  broadcasted();
}

void StubProxy::error(std::uint32_t wsId, std::string_view text) {
  writeError(*events_, pid_, wsId, text);
  broadcasted();
}

void StubProxy::heartbeat() {
  writeHeader(*events_, pid_, MessageType::Heartbeat);
  broadcasted();
}

void StubProxy::broadcasted() {
  if (eventWakeup_) eventWakeup_.notifyAll();
}

void StubProxy::raw(const std::string& bytes) {
  std::string record(reinterpret_cast<const char*>(&pid_), sizeof pid_);
  record += bytes;
  const std::uint64_t index = events_->reserve(record.size());
  std::memcpy(&(*events_)[index], record.data(), record.size());
  // Published only once the bytes are in place, so that no client reads a half-written record.
  events_->publish(index, record.size());
  broadcasted();
}

void StubProxy::run() {
  std::uint64_t readIndex = 0;
  auto lastBeat = std::chrono::steady_clock::now();
  while (running_.load()) {
    const auto [bytes, count] = requests_->read(readIndex);
    if (bytes) {
      answer(bytes, count);
      readIndex_.store(readIndex);
      continue;
    }
    // Stored after an empty read as well, so that waitUntilAllRead() sees the index even if it
    // moved without yielding a record.
    readIndex_.store(readIndex);
    // Reached only when no request is waiting, so a busy queue delays the heartbeat beyond its 100
    // ms.
    if (heartbeats_.load() && std::chrono::steady_clock::now() - lastBeat > std::chrono::milliseconds(100)) {
      heartbeat();
      lastBeat = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Fills in the reply fields, records the request, runs beforeAnswer, stores the status and finally
// calls the handler. A record that cannot be viewed as a Message is dropped unrecorded; one of
// another type, or one that does not fit its type, is recorded but gets no status.
void StubProxy::answer(unsigned char* bytes, std::uint32_t count) {
  Message* header = viewRecord<Message>(bytes, count);
  if (!header) return;
  ClientRequest request;
  request.type = header->type;
  request.pid = header->pid;
  Answers answers;
  std::function<void(StubProxy&, const ClientRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answers = answers_;
    handler = handler_;
  }
  std::optional<std::uint8_t> status;
  const auto settle = [&](std::optional<std::uint8_t> value) { status = value; };

  switch (request.type) {
    case MessageType::Register:
      if (auto* r = viewRecord<RegisterMessage>(bytes, count)) {
        request.text = fieldText(r->name);
        r->server_pid = pid_;
        copyText(r->error_text, answers.registerError);
        settle(answers.registerStatus);
      }
      break;
    case MessageType::Open:
      if (auto* r = viewRecord<OpenMessage>(bytes, count)) {
        request.text = fieldText(r->url);
        const std::uint32_t id = answers.openWsId ? answers.openWsId : defaultWsId();
        request.wsId = id;
        // An empty openStatus compares unequal to 1, so an Open left unanswered brings no notice,
        // just like a refused one.
        const bool succeeds = answers.openStatus == std::uint8_t{1};
        // This notice goes out before the request is recorded and before beforeAnswer runs.
        if (succeeds && answers.openNoticeFirst) openNotice(id, request.pid);
        r->ws_id = id;
        r->is_new = answers.openIsNew ? 1 : 0;
        copyText(r->error_text, answers.openError);
        settle(answers.openStatus);
      }
      break;
    case MessageType::Close:
      if (auto* r = viewRecord<CloseMessage>(bytes, count)) {
        request.wsId = r->ws_id;
        settle(answers.closeStatus);
      }
      break;
    case MessageType::Send:
      if (auto* r = viewRecord<SendMessage>(bytes, count)) {
        request.wsId = r->ws_id;
        request.text = tailText(*r);
        // Send has no scripted answer: it succeeds whenever its record can be read, as does
        // Unsubscribe below.
        status = 1;
      }
      break;
    case MessageType::Subscribe:
    case MessageType::Unsubscribe:
      if (auto* r = viewRecord<SubscribeMessage>(bytes, count)) {
        request.wsId = r->ws_id;
        request.symbol = fieldText(r->symbol);
        // What was asked for, as "KINDS SYMBOLS": "qt SPY,QQQ".
        request.text = std::string((r->kinds & kQuotes) != 0 ? "q" : "") + ((r->kinds & kTrades) != 0 ? "t" : "") +
                       " " + std::string(tailText(*r));
        if (request.type == MessageType::Subscribe) {
          r->already_subscribed = answers.alreadySubscribed ? 1 : 0;
          settle(answers.subscribeStatus);
        } else {
          status = 1;
        }
      }
      break;
    default:
      break;
  }
  {
    // Recorded ahead of the status, so a test whose client has just got its answer finds the
    // request in requests().
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(request);
  }
  if (answers.beforeAnswer) answers.beforeAnswer(*this, request);
  // Stored after the reply fields, since the client takes the status as the sign that they are
  // ready. An empty status leaves the client waiting.
  if (status) header->storeStatus(static_cast<Message::Status>(*status));
  if (request.type == MessageType::Open && status == std::uint8_t{1} && !answers.openNoticeFirst)
    openNotice(request.wsId, request.pid);
  // Runs for unanswered requests too, which lets a test react to a registration that it scripted
  // to get no reply.
  if (handler) handler(*this, request);
}

}  // namespace kavory::testing
