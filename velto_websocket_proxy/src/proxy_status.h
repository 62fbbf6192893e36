// What the proxy keeps for its status line: the counts of what it received and broadcast
// since the last line, when the next line is due in the log, and the status object through
// which askers get the line and clients show how far they have read.
//
// Threading: the count* functions are called from any thread (relaxed atomics); the rest from
// the main thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "status_line.h"
#include "velto_websocket_proxy/proxy_status_block.h"

namespace velto::websocket {

class ProxyStatus {
 public:
  // Opens the status object for the proxy `pid`. Without one (shared memory refused) the
  // proxy serves all the same; the line then only reaches the log.
  ProxyStatus(std::uint32_t pid, std::chrono::milliseconds log_every, platform::MonotonicTime now,
              const std::string& name = kStatusBlockName);
  ~ProxyStatus();
  ProxyStatus(const ProxyStatus&) = delete;
  ProxyStatus& operator=(const ProxyStatus&) = delete;

  // This proxy serves the machine: askers find it by its pid.
  void serving();

  // A fragment received on a websocket; a record published on the broadcast queue.
  void countReceived(std::size_t bytes) {
    counts_.records_received.fetch_add(1, std::memory_order_relaxed);
    counts_.bytes_received.fetch_add(bytes, std::memory_order_relaxed);
  }
  void countBroadcast(std::size_t records, std::size_t bytes) {
    counts_.records_broadcast.fetch_add(records, std::memory_order_relaxed);
    counts_.bytes_broadcast.fetch_add(bytes, std::memory_order_relaxed);
  }

  struct Due {
    bool log = false;       // the log's line is due
    std::uint64_t ask = 0;  // an ask waits for its answer
    explicit operator bool() const { return log || ask != 0; }
  };
  // Cheap enough for every pass of the main loop.
  Due due(platform::MonotonicTime now) const;

  // Moves the counts since the previous line into `snapshot`.
  void takeCounts(StatusSnapshot& snapshot, platform::MonotonicTime now);
  // The line was composed: logged when `due.log`, answered up to `due.ask`.
  void delivered(const Due& due, const std::string& line, platform::MonotonicTime now);

  // The status object, or null without one.
  StatusBlock* block() { return block_ ? &*block_ : nullptr; }

 private:
  std::uint32_t pid_;
  std::chrono::milliseconds log_every_;
  platform::MonotonicTime last_logged_;
  platform::MonotonicTime last_line_;
  std::optional<StatusBlock> block_;
  int error_ = 0;  // why there is none
  // Written for every record by the socket service thread: a line of their own, away from what
  // the main thread reads on every pass.
  struct alignas(64) Counts {
    std::atomic<std::uint64_t> records_received{0}, bytes_received{0};
    std::atomic<std::uint64_t> records_broadcast{0}, bytes_broadcast{0};
  };
  Counts counts_;
};

}  // namespace velto::websocket
