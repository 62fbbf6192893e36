#include "plugin/rest/throttler.h"

#include <cstddef>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/process.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"

namespace kavory {

struct Throttler::Record {
  std::atomic<std::uint32_t> lock;
  std::uint32_t reserved0;
  std::int64_t windowStart;
  std::int32_t count;
  std::uint8_t reserved1[44];
};

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr int kMaxSpinHints = 64;

[[noreturn]] void fail(int error) { throw std::runtime_error("Failed to create shm. err=" + std::to_string(error)); }

}  // namespace

Throttler::Throttler(const std::string& keyId, ThrottlerPolicy policy)
    : policy_(policy), name_("KavoryThrottler" + keyId) {
  static_assert(sizeof(Record) == kBlockSize && offsetof(Record, windowStart) == 8 && offsetof(Record, count) == 16,
                "other processes read this layout");
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the lock word is shared between processes");
  if (!policy_.nowMillis) policy_.nowMillis = &platform::wallClockMillis;
  int error = 0;
  memory_ = platform::SharedMemory::createOrOpen(name_, kBlockSize, error);
  if (!memory_) fail(error);
  view_ = memory_.map(kBlockSize, error);
  if (!view_) fail(error);
  // A new block is already zero, which is what a creator must start from; writing the zeros
  // again could wipe a window that another process opened in the meantime.
  record_ = static_cast<Record*>(view_.data());
  log(DEBUG, logtype::kAll, memory_.existed() ? " %d open shm %s\n" : " %d create shm %s\n",
      static_cast<int>(platform::currentProcessId()), name_.c_str());
}

void Throttler::lock() const {
  for (;;) {
    if (record_->lock.exchange(1, std::memory_order_acquire) == 0) return;
    // Back off with a growing number of spin-wait hints so that contending processes do not
    // saturate the memory bus.
    for (int hints = 1; record_->lock.load(std::memory_order_relaxed) != 0; hints = hints < kMaxSpinHints ? hints * 2 : hints)
      for (int i = 0; i < hints; ++i) platform::cpuRelax();
  }
}

void Throttler::unlock() const { record_->lock.exchange(0, std::memory_order_release); }

Throttler::Window Throttler::window() const {
  lock();
  const Window w{record_->windowStart, record_->count};
  unlock();
  return w;
}

bool Throttler::compareAndWrite(Window& seen, Window next) {
  lock();
  const Window current{record_->windowStart, record_->count};
  const bool unchanged = current == seen;
  if (unchanged) {
    record_->windowStart = next.start;
    record_->count = next.count;
  }
  unlock();
  if (!unchanged) seen = current;
  return unchanged;
}

bool Throttler::waitForSending() {
  if (settings().paidDataPlan) return true;
  // A window that starts in the future means the wall clock was set back: it has ended too,
  // rather than holding every caller until the clock catches up.
  const auto ended = [this](const Window& w, std::int64_t t) {
    return t - w.start >= policy_.windowMillis || t < w.start;
  };
  for (;;) {
    Window seen = window();
    std::int64_t t = now();  // one clock reading on the path that passes at once
    if (ended(seen, t)) {
      if (compareAndWrite(seen, {t, 1})) return true;
      t = now();
    }
    while (seen.count < policy_.maxCalls) {
      // A window that ended meanwhile is opened anew (above), not counted on.
      if (ended(seen, t)) break;
      const std::int32_t tried = seen.count + 1;
      if (compareAndWrite(seen, {seen.start, tried})) return true;
      log(TRACE, logtype::kAll, "compare_exchange_strong failed. %d -> %d\n", tried, seen.count);
      t = now();
    }
    if (seen.count < policy_.maxCalls) continue;

    log(DEBUG, logtype::kClock, "waitForSending...\n");
    while (!ended(seen, now())) {
      if (!hostProgress(1)) return false;
      platform::yieldThread();
    }
  }
}

}  // namespace kavory
