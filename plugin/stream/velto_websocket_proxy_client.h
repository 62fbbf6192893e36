// The plugin's side of the link to the websocket proxy: finds a running proxy or starts one,
// attaches to its two queues, registers, and asks it to open, close, subscribe and send on the
// websockets it holds for every plugin instance of the machine. The link has no thread of its
// own: a ProxyReader runs `readLoop` on one, which reads the proxy's broadcasts, keeps both
// sides' heartbeats and turns the records of this client's websockets into calls on a
// WebsocketProxyCallback.
//
// Threading contract:
// - The operations are called from the host's thread, and are the only ones that call the host's
//   functions (messages, and progress during waits). `readLoop` calls no host function.
// - `connect` and the destructor run while no reader runs: they replace or release the queues
//   the reader reads. The owner stops its reader first.
// - A callback must not call an operation that waits; `send`, `publishUnsubscribe` and
//   `sendHeartbeat` publish without waiting and may be called from the reader.
// - `serverPid`, `lastSent` and `lastSeen` are single atomic words that both threads write; a
//   stale value only delays or adds one heartbeat.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/shared_wakeup.h"
#include "plugin/stream/websocket_proxy_callback.h"
#include "velto_websocket_proxy/proxy_log_levels.h"
#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"
#include "velto_websocket_proxy/proxy_status_block.h"
#include "velto_websocket_proxy/symbol_lists.h"

namespace velto::websocket {

// The host's message and progress functions, as the host lends them (0 back from progress asks
// for an abort).
using HostErrorFn = void (*)(const char* text);
using HostProgressFn = int (*)(int progress);

// The levels of this client's lines, with the numbers of the plugin log's scale: this client
// writes at ERROR, WARNING, INFO, DEBUG and TRACE.
enum class LogLevel : std::uint8_t { OFF = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

// Where the proxy is found and how time passes. The defaults are the machine's; tests point the
// client at a proxy of their own and move its clock.
struct ProxyClientSetup {
#ifdef _WIN32
  std::string executableName = "velto_websocket_proxy.exe";
  std::string launchPath = "Plugin\\websocket_proxy\\velto_websocket_proxy.exe";  // below the host's directory
#else
  std::string executableName = "velto_websocket_proxy";
  std::string launchPath = "Plugin/websocket_proxy/velto_websocket_proxy";
#endif
  // What the proxy is started with, when none runs (a running proxy keeps its own).
  std::vector<std::string> launchArguments = logLevelArguments(kDefaultProxyLogLevel);
  std::string requestQueueName = kClientServerQueueName;
  std::string eventQueueName = kServerClientQueueName;
  std::string ownerName = kShmOwnerName;
  std::string statusName = kStatusBlockName;
  // What every timeout and heartbeat measures with (the monotonic clock); called from both
  // threads.
  std::function<platform::MonotonicTime()> now;
  // The pause between two attempts to attach to the proxy's queues.
  std::function<void(std::chrono::milliseconds)> attachPause;
  // Called on the reader's thread after each Data record it handed to the callback (tests
  // wait on it before they read what the record stored).
  std::function<void()> dataHandled;
  // true: the reader thread parks on the broadcast queue's wake-up while nothing comes (setting
  // KavoryIdleWait 1); false: it polls and yields. A proxy without wake-ups is always polled.
  bool idleWait = true;
};

// What the proxy made of a subscription request.
enum class SubscribeReply : std::uint8_t {
  NoReply,            // no answer in time
  Answered,           // the brokerage's own reply tells the outcome
  AlreadySubscribed,  // the websocket already streams the symbol: no brokerage reply will come
};

class VeltoWebsocketProxyClient {
 public:
  using LogFunction = std::function<void(LogLevel, const std::string&)>;

  VeltoWebsocketProxyClient(HostErrorFn hostError, HostProgressFn hostProgress, ProxyClientSetup setup = {});
  ~VeltoWebsocketProxyClient();
  VeltoWebsocketProxyClient(const VeltoWebsocketProxyClient&) = delete;
  VeltoWebsocketProxyClient& operator=(const VeltoWebsocketProxyClient&) = delete;

  // Makes sure a proxy runs, attaches to its queues and registers; while no reader runs.
  bool connect();
  // Leaves the proxy, without waiting.
  void unregisterClient();
  // (ws_id, is_new); (0, false) on failure, which has been reported, and while not registered.
  // The proxy shares the websocket only with clients that open `url` with the same
  // `credentials` digest.
  std::pair<std::uint32_t, bool> openWs(const std::string& url, const std::array<std::uint8_t, 32>& credentials = {});
  // Leaves the websocket, which ends this client's registration. False without a reply.
  bool closeWs(std::uint32_t ws_id);
  // Asks for `kinds` (StreamKind bits) of `symbols`, a subscription record's tail (symbol_lists.h).
  SubscribeReply subscribe(std::uint32_t ws_id, std::string_view symbols, std::uint8_t kinds);
  // Fire and forget.
  void send(std::uint32_t ws_id, std::string_view text);
  // Fire and forget: no longer `kinds` of `symbols`, in as few records as they fit in.
  void publishUnsubscribe(std::uint32_t ws_id, const std::vector<std::string>& symbols, std::uint8_t kinds);
  // Whether a heartbeat went out: only while registered and after more than 500 ms of silence.
  bool sendHeartbeat(platform::MonotonicTime now);

  // The reader's side, on its thread: reads the broadcasts and calls `callback` for this
  // client's websockets until `running` is cleared or the proxy is given up (15 s of silence,
  // each of its websockets reported closed) or left.
  void readLoop(const std::atomic<bool>& running, WebsocketProxyCallback& callback);

  void setLog(LogFunction log);
  void setName(std::string name) { name_ = std::move(name); }
  std::uint32_t serverPid() const { return serverPid_.load(std::memory_order_acquire); }
  std::uint32_t pid() const { return pid_; }
  platform::MonotonicTime now() const { return setup_.now(); }
  void logLine(LogLevel level, const std::string& text);

 private:
  void showError(const std::string& text) const;
  void progress() const;

  bool launchProxy();
  // The pid of the proxy named as serving the queues, or 0 when none was seen before the wait ran out.
  std::uint32_t waitUntilProxyServes();
  enum class Registration { Registered, Failed, ProxyEnded };
  // `last`: whether a failure is shown to the host (an earlier attempt's is only logged).
  Registration registerClient(bool last);
  // Until the request at `index` is answered (true), the wait runs out, other records overwrote
  // it, or the proxy `server` (when not 0) ended without answering (false).
  bool waitForStatus(const Message& record, std::uint64_t index, std::chrono::milliseconds timeout,
                     std::uint32_t server);
  // False, with a log line, when the request at `index` was overwritten: its answer is not
  // this client's.
  bool answerStillInPlace(std::uint64_t index, const std::string& request);
  void handleRecord(const unsigned char* bytes, std::uint32_t count, WebsocketProxyCallback& callback);
  void giveProxyUp(platform::MonotonicTime now, WebsocketProxyCallback& callback);
  void catchUpIfLapped(platform::MonotonicTime now, WebsocketProxyCallback& callback);
  // Logs, once for each loss, the bytes of broadcast records this client lost to a lap.
  void noteLost(std::uint64_t bytes, WebsocketProxyCallback& callback);
  // Every request restarts the heartbeat pacing and wakes a proxy that parks.
  void noteSent();
  std::uint32_t parkLimitMs(platform::MonotonicTime now) const;
  // Shows the proxy, through its status object, how far this client has read.
  void claimStatusSlot();
  void releaseStatusSlot();
  void noteReadProgress() {
    const int slot = statusSlot_.load(std::memory_order_acquire);
    if (slot >= 0) status_->noteReadIndex(slot, readIndex_);
  }

  HostErrorFn hostError_;
  HostProgressFn hostProgress_;
  ProxyClientSetup setup_;
  std::unique_ptr<ByteQueue> requestQueue_;
  std::unique_ptr<ByteQueue> eventQueue_;
  // Beside the queues, when the proxy makes them; replaced with the queues.
  platform::SharedWakeup requestWakeup_;
  platform::SharedWakeup eventWakeup_;
  std::uint64_t readIndex_ = 0;  // the reader thread's, set while no thread reads
  // The reader thread's: the record it copied last, and the bytes it lost to laps.
  std::array<unsigned char, ByteQueue::max_record_elements> record_{};
  std::uint64_t lostBytes_ = 0;
  platform::MonotonicTime lastLapCheck_{};
  static constexpr std::chrono::milliseconds kLapCheckEvery{20};
  // When this client last published, and last heard from its proxy (none yet: the clock's start).
  std::atomic<platform::MonotonicTime> lastSent_{};
  std::atomic<platform::MonotonicTime> lastSeen_{};
  const std::uint32_t pid_;
  std::atomic<std::uint32_t> serverPid_{0};
  std::uint32_t namedProxy_ = 0;  // set by launchProxy, for the registration that follows
  std::string name_ = "Kavory";
  std::unordered_set<std::uint32_t> websockets_;  // the reader thread's
  // Opened once, by the host's thread, before statusSlot_ first names a slot; the reader
  // thread touches it only through a slot it found in statusSlot_.
  std::optional<StatusBlock> status_;
  std::atomic<int> statusSlot_{-1};
  mutable std::mutex logMutex_;
  LogFunction log_;
};

// The thread that runs a link's `readLoop`. It runs no host code, so stopping it is a short
// wait: the loop notices within a park of the reader (50 ms at most).
// Threading contract: start and stop are called from the host's thread only.
class ProxyReader {
 public:
  ProxyReader(VeltoWebsocketProxyClient& link, WebsocketProxyCallback& callback) : link_(link), callback_(callback) {}
  ~ProxyReader() { stop(); }
  ProxyReader(const ProxyReader&) = delete;
  ProxyReader& operator=(const ProxyReader&) = delete;

  // Starts the thread unless one runs; the link must be registered.
  void start();
  // Stops the thread and waits until it has left the loop.
  void stop();
  // Whether a thread runs the loop: started, not stopped, and not ended on its own.
  bool running() const { return thread_.joinable() && !left_.load(std::memory_order_acquire); }

  // Under Windows' loader lock (the library's unload) a thread cannot end while another waits
  // for it: from then on, a stop waits until the thread has left the loop and lets it finish
  // its last steps alone.
  static void forbidJoins();

 private:
  VeltoWebsocketProxyClient& link_;
  WebsocketProxyCallback& callback_;
  std::atomic<bool> running_{false};
  std::atomic<bool> left_{false};
  std::thread thread_;
};

}  // namespace velto::websocket
