// Limits REST calls per key id across every plugin instance on the machine: at most
// `maxCalls` calls start in a window of `window` that opens with the first call after the
// previous window ended. Windows are measured on the monotonic clock, which every process of
// one machine reads alike (CLOCK_MONOTONIC, the performance counter), so a step of the wall
// clock neither holds callers nor lets a burst through.
//
// Threading contract: threads of any process may call waitForSending() at once on the same
// named block. A spin lock guards the window start and count; it is held only to copy or to
// compare-and-write those 12 bytes, never while waiting, logging or calling the host. A waiter
// that has spun for about 100 ms takes the lock over when its holder no longer runs.
//
// For end-to-end tests only, in the plugin of the test host folder (built with KAVORY_TEST_HOOKS;
// the plugin users get has no such setting): with the environment variable
// KAVORY_TEST_THROTTLER_HOLD_MS set to a number of milliseconds, this process keeps the lock that
// long each time it takes it, after a WARNING line "Test setting: holding the throttler's lock for
// N ms, pid=P", so that a test can kill a host while it holds the lock.
//
// Shared record (64 bytes, little-endian, zero when new), named "KavoryThrottler" + key id:
//   offset 0   uint32 lock          0 free, else the id of the process that holds it
//   offset 4   4 bytes reserved
//   offset 8   int64  window start  nanoseconds of the machine's monotonic clock
//   offset 16  int32  count         calls let through in the current window
//   offset 20  44 bytes reserved
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "plugin/rest/host_calls.h"
#include "plugin/rest/response.h"
#include "plugin/rest/shared_block.h"

namespace kavory {

struct ThrottlerPolicy {
  std::chrono::milliseconds window{60000};
  std::int32_t maxCalls = 200;
  // The monotonic clock (null); tests move their own clock instead of waiting a minute.
  platform::MonotonicTime (*now)() = nullptr;
  // Whose progress function a caller that finds the window full keeps calling, and gives up
  // when it answers 0; null: the caller waits for the window without a call.
  const HostCalls* host = nullptr;
};

class Throttler {
 public:
  // Opens or creates "KavoryThrottler" + key id; null when that fails, with `failure`
  // "Failed to create shm. err=" + the system error number.
  static std::unique_ptr<Throttler> open(const std::string& keyId, ThrottlerPolicy policy, Status& failure);
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  // True when the caller may send now; false when the host's progress function asked to give
  // up while the window was full. Trading requests pass here on either data plan, market-data
  // requests on the basic plan only (KavoryDataClient).
  bool waitForSending();

  const std::string& name() const { return name_; }

  struct Window {
    platform::MonotonicTime start{};
    std::int32_t count = 0;
    bool operator==(const Window&) const = default;
  };
  // The shared window as it stands (for diagnostics and tests).
  Window window() const;

 private:
  struct Record;
  Throttler(std::string name, ThrottlerPolicy policy, SharedBlock block);
  // Takes the lock; the id of an ended holder it was taken over from, else 0.
  std::uint32_t lock() const;
  void unlock() const;
  // Under the lock: writes `next` when the record still holds `seen`, else refreshes `seen`.
  bool compareAndWrite(Window& seen, Window next);
  platform::MonotonicTime now() const { return policy_.now(); }

  ThrottlerPolicy policy_;
  std::chrono::milliseconds testHold_{0};  // KAVORY_TEST_THROTTLER_HOLD_MS
  std::string name_;
  SharedBlock block_;
  Record* record_ = nullptr;
};

}  // namespace kavory
