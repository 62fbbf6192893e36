// The plugin's side of the link to the websocket proxy: finds a running proxy or starts one,
// attaches to its two queues, registers, and asks it to open, close, subscribe and send on the
// websockets it holds for every plugin instance of the machine. A reader thread of its own reads
// the proxy's broadcasts, keeps both sides' heartbeats and turns the records of this client's
// websockets into calls on a WebsocketProxyCallback.
//
// Threading contract:
// - The operations are called from the host's thread; callbacks run on the reader thread, and
//   from inside them `send` and `closeWs` may be called there too.
// - The object must be owned by a std::shared_ptr: the reader thread holds a reference of its
//   own, so a thread that is still inside a callback when the owner lets go keeps the object
//   alive until it returns. `shutdown` is the owner's last call.
// - No reader thread is ever detached: one that cannot be joined at once (it stops itself from
//   a callback, or is still inside one at shutdown) is kept in a process-wide list, and the
//   library's unload joins every thread of that list before its code goes away.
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
  // Wall-clock milliseconds since 1970; called from both threads.
  std::function<std::uint64_t()> now;
  // The pause between two attempts to attach to the proxy's queues.
  std::function<void(std::uint32_t ms)> attachPause;
  // How long shutdown waits for a reader thread that is inside a callback before leaving the
  // object to it.
  std::uint32_t shutdownWaitMs = 1000;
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

class VeltoWebsocketProxyClient : public std::enable_shared_from_this<VeltoWebsocketProxyClient> {
 public:
  using LogFunction = std::function<void(LogLevel, const std::string&)>;

  VeltoWebsocketProxyClient(HostErrorFn hostError, HostProgressFn hostProgress, ProxyClientSetup setup = {});
  virtual ~VeltoWebsocketProxyClient();
  VeltoWebsocketProxyClient(const VeltoWebsocketProxyClient&) = delete;
  VeltoWebsocketProxyClient& operator=(const VeltoWebsocketProxyClient&) = delete;

  // Makes sure a proxy runs, attaches to its queues and registers.
  bool connect();
  // Leaves the proxy and stops the reader thread; with `detach` the thread ends on its own.
  void unregisterClient(bool detach);
  // (ws_id, is_new); (0, false) on failure, which has been reported. The proxy shares the
  // websocket only with clients that open `url` with the same `credentials` digest.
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
  bool sendHeartbeat(std::uint64_t now);

  // The owner's last call: leaves the proxy, stops the reader thread and waits a little for it.
  void shutdown();

  // The library's unload: waits up to `boundMs` for every reader thread that was let go to
  // leave the library's code, and joins those that did (with `join` false, where the unload
  // may not wait for a thread's end, it lets them finish their last steps alone). The number
  // still running, inside a callback that has not returned.
  static std::size_t finishLetGoReaders(std::uint32_t boundMs, bool join);

  void setLog(LogFunction log);
  void setName(std::string name) { name_ = std::move(name); }
  std::uint32_t serverPid() const { return serverPid_.load(std::memory_order_acquire); }
  std::uint32_t pid() const { return pid_; }
  // Whether a reader thread is running for this client.
  bool readerRunning() const;

 protected:
  void logLine(LogLevel level, const std::string& text);
  std::uint64_t now() const { return setup_.now(); }
  void showError(const std::string& text) const;
  void progress() const;

  WebsocketProxyCallback* callback = nullptr;
  HostErrorFn hostError;
  HostProgressFn hostProgress;

 private:
  struct Reader {
    std::atomic<bool> running{true};
    std::atomic<bool> ended{false};
  };

  bool startReader();
  bool launchProxy();
  // The pid of the proxy named as serving the queues, or 0 when none was seen before the wait ran out.
  std::uint32_t waitUntilProxyServes();
  enum class Registration { Registered, Failed, ProxyEnded };
  // `last`: whether a failure is shown to the host (an earlier attempt's is only logged).
  Registration registerClient(bool last);
  // Until the request at `index` is answered (true), the wait runs out, other records overwrote
  // it, or the proxy `server` (when not 0) ended without answering (false).
  bool waitForStatus(const Message& record, std::uint64_t index, std::uint64_t timeoutMs, std::uint32_t server);
  // False, with a log line, when the request at `index` was overwritten: its answer is not
  // this client's.
  bool answerStillInPlace(std::uint64_t index, const std::string& request);
  void readLoop(const Reader& reader);
  void handleRecord(const unsigned char* bytes, std::uint32_t count);
  void giveProxyUp(std::uint64_t now);
  void catchUpIfLapped(std::uint64_t now);
  // Logs, once for each loss, the bytes of broadcast records this client lost to a lap.
  void noteLost(std::uint64_t bytes);
  bool onReaderThread() const;
  void stopReader(bool wait);
  void letReaderGo();
  // Every request restarts the heartbeat pacing and wakes a proxy that parks.
  void noteSent();
  std::uint32_t parkLimitMs(std::uint64_t now) const;
  // Shows the proxy, through its status object, how far this client has read.
  void claimStatusSlot();
  void releaseStatusSlot();
  void noteReadProgress() {
    const int slot = statusSlot_.load(std::memory_order_acquire);
    if (slot >= 0) status_->noteReadIndex(slot, readIndex_);
  }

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
  std::uint64_t lastLapCheck_ = 0;
  static constexpr std::uint64_t kLapCheckEveryMs = 20;
  std::atomic<std::uint64_t> lastSent_{0};
  std::atomic<std::uint64_t> lastSeen_{0};
  const std::uint32_t pid_;
  std::atomic<std::uint32_t> serverPid_{0};
  std::uint32_t namedProxy_ = 0;  // set by launchProxy, for the registration that follows
  mutable std::mutex readerMutex_;  // guards the three below; both threads stop the reader
  std::shared_ptr<Reader> running_;  // the current reader thread's flag
  std::shared_ptr<Reader> letGo_;    // a stopped thread that may still be finishing
  std::thread reader_;
  std::string name_ = "Kavory";
  std::unordered_set<std::uint32_t> websockets_;  // the reader thread's
  // Opened once, by the host's thread, before statusSlot_ first names a slot; the reader
  // thread touches it only through a slot it found in statusSlot_.
  std::optional<StatusBlock> status_;
  std::atomic<int> statusSlot_{-1};
  mutable std::mutex logMutex_;
  LogFunction log_;
};

}  // namespace velto::websocket
