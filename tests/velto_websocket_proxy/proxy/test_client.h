// A plugin instance's side of the proxy link, as the proxy tests and benchmarks need it: it
// attaches to the proxy's two queues, makes requests and waits for their answers, and runs
// a reader thread that keeps both heartbeats going and collects what the proxy broadcasts
// for the websockets this client holds (opened and closed notices, reassembled frames,
// errors).
//
// Threading contract: requests and the wait/inspection functions are called from one thread;
// the reader thread is the object's own. Frames and events are handed over under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shared_wakeup.h"
#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"
#include "velto_websocket_proxy/proxy_status_block.h"

namespace velto::websocket::testing {

using Millis = std::chrono::milliseconds;

enum class Outcome { Succeeded, Failed, Timeout };

struct OpenReply {
  Outcome outcome = Outcome::Timeout;
  std::uint32_t ws_id = 0;
  bool is_new = false;
  // The opened notice for this client was on the broadcast queue before the reply came.
  bool notice_first = false;
  std::string error_text;
};

struct Frame {
  std::uint32_t ws_id = 0;
  std::string bytes;
  // Wall-clock microseconds when its last part was read.
  std::int64_t received_us = 0;
};

class ProxyTestClient {
 public:
  ProxyTestClient();
  ~ProxyTestClient();
  ProxyTestClient(const ProxyTestClient&) = delete;
  ProxyTestClient& operator=(const ProxyTestClient&) = delete;

  // Attaches to both queues, retrying until the proxy has made them; starts the reader.
  bool attach(Millis timeout);

  std::uint32_t pid() const { return pid_; }
  std::uint32_t serverPid() const { return server_pid_.load(); }

  Outcome registerClient(std::string_view name, std::string* error_text = nullptr);
  // `credentials`: the first 32 bytes stand for the digest of a key (zeros for "").
  OpenReply open(std::string_view url, std::string_view credentials = {});
  Outcome close(std::uint32_t ws_id);
  Outcome send(std::uint32_t ws_id, std::string_view text);
  // `symbols` as a subscription record's tail: separated by ','.
  Outcome subscribe(std::uint32_t ws_id, std::uint8_t kinds, std::string_view symbols, bool* already = nullptr);
  Outcome unsubscribe(std::uint32_t ws_id, std::uint8_t kinds, std::string_view symbols);
  void unregisterClient();

  // Writes `record` as it is (a malformed one, say) and waits up to `wait` for its status
  // byte to change; the status found then (Pending when unanswered or too short for one).
  Message::Status writeRaw(const std::string& record, Millis wait);
  // Reserves `length` bytes on the request queue and never writes them, as a client that ends
  // between the two steps leaves them.
  void reserveOnly(std::size_t length) { requests_->reserve(length); }

  // Off: the client goes silent, as a plugin that hangs would.
  void setHeartbeats(bool on) { heartbeats_.store(on); }
  // Off: the reader stops reading the broadcast queue but keeps the heartbeats going, as a
  // plugin whose reader is stuck in a callback would; it falls behind by all that comes.
  void setReading(bool on) { reading_.store(on); }
  // How the reader waits when the queue has nothing new: 0 yields the processor, as a plugin
  // does; a positive value sleeps that long (the benchmark compares the two).
  void setIdleWait(std::chrono::microseconds wait) { idle_wait_us_.store(wait.count()); }
  // Before attach(): read and write as a plugin with KavoryIdleWait = 1 does, parking on the
  // broadcast queue's wake-up and waking the proxy after each request. Otherwise the client
  // never notifies, as a plugin from before the wake-ups.
  void setParking(bool on) { parking_ = on; }

  // The first complete frame of `ws_id` (0: any websocket) for which `match` holds, waiting
  // up to `timeout`; frames are looked at in arrival order and each only once per call.
  std::optional<Frame> waitFrame(std::uint32_t ws_id, const std::function<bool(const Frame&)>& match, Millis timeout);
  std::vector<Frame> takeFrames();
  bool waitClosed(std::uint32_t ws_id, Millis timeout);
  std::optional<std::string> waitError(std::uint32_t ws_id, std::string_view contains, Millis timeout);
  bool holds(std::uint32_t ws_id);
  // Data records whose `remaining` did not continue the frame they belong to.
  std::uint64_t brokenFrames();
  // Gaps between the proxy's heartbeats seen so far, in milliseconds.
  std::vector<std::int64_t> heartbeatGaps();

 private:
  template <class Record, class Fill>
  Record* request(MessageType type, std::string_view tail, Fill&& fill);
  Outcome await(const Message& header, Millis timeout);
  void readLoop();
  void handle(const unsigned char* bytes, std::uint32_t count);
  void sendHeartbeatIfDue();
  void noteSent();

  const std::uint32_t pid_;
  std::unique_ptr<ByteQueue> requests_;
  std::unique_ptr<ByteQueue> events_;
  std::atomic<std::uint32_t> server_pid_{0};
  std::atomic<std::int64_t> last_sent_ms_{0};
  std::atomic<bool> heartbeats_{true};
  std::atomic<bool> reading_{true};
  std::atomic<std::int64_t> idle_wait_us_{0};
  bool parking_ = false;
  platform::SharedWakeup request_wakeup_;
  platform::SharedWakeup event_wakeup_;
  std::atomic<bool> running_{false};
  std::thread reader_;
  // Like a plugin instance, a registered client shows the proxy how far it has read. Opened
  // before status_slot_ names a slot; the reader uses it only through that slot.
  std::optional<StatusBlock> status_;
  std::atomic<int> status_slot_{-1};

  std::mutex lock_;               // guards what follows, written by the reader
  std::uint64_t read_index_ = 0;  // reader only
  std::set<std::uint32_t> held_;
  struct Partial {
    std::string bytes;
    std::uint32_t still_to_come = 0;
    bool open = false;
  };
  std::map<std::uint32_t, Partial> partial_;
  std::deque<Frame> frames_;
  std::set<std::uint32_t> closed_;
  std::vector<std::pair<std::uint32_t, std::string>> errors_;
  std::vector<std::int64_t> heartbeat_times_;
  std::uint64_t broken_frames_ = 0;
};

// FNV-1a of the bytes: the proxy tests compare frames by length and this.
std::uint64_t fingerprint(std::string_view bytes);

std::int64_t wallClockMicros();

}  // namespace velto::websocket::testing
