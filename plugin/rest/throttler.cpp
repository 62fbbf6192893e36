#include "plugin/rest/throttler.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "plugin/log/plugin_log.h"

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
// How long a waiter spins before it asks whether the holder still runs. Holds last a few
// hundred nanoseconds, so only a holder that died (or was suspended) takes this long.
constexpr std::int64_t kHolderCheckMillis = 100;
// A holder keeps the lock for a few loads and stores. One seen holding it this long is taken
// for ended whatever its process id shows: a reused id (Windows hands ids out again soon) would
// otherwise pass for a live holder and keep every waiter spinning for ever.
constexpr std::int64_t kStaleHoldMillis = 5000;

// The test setting described in throttler.h; 0 when unset or not a positive number, and always
// in a build without test hooks.
std::int64_t testHoldMillis() {
#if defined(KAVORY_TEST_HOOKS)
  const char* text = std::getenv("KAVORY_TEST_THROTTLER_HOLD_MS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long long millis = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && millis > 0 ? millis : 0;
#else
  return 0;
#endif
}

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void noteTakeOver(std::uint32_t endedHolder) {
  if (endedHolder != 0)
    log(WARNING, logtype::kAll, "Throttler lock of ended process %u taken over\n", static_cast<unsigned>(endedHolder));
}

}  // namespace

std::unique_ptr<Throttler> Throttler::open(const std::string& keyId, ThrottlerPolicy policy, Status& failure) {
  std::string name = "KavoryThrottler" + keyId;
  SharedBlock block;
  if (!block.open(name, kBlockSize, failure)) return nullptr;
  return std::unique_ptr<Throttler>(new Throttler(std::move(name), policy, std::move(block)));
}

Throttler::Throttler(std::string name, ThrottlerPolicy policy, SharedBlock block)
    : policy_(policy), testHoldMillis_(testHoldMillis()), name_(std::move(name)), block_(std::move(block)) {
  static_assert(sizeof(Record) == kBlockSize && offsetof(Record, windowStart) == 8 && offsetof(Record, count) == 16,
                "other processes read this layout");
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the lock word is shared between processes");
  if (!policy_.nowMillis) policy_.nowMillis = &platform::wallClockMillis;
  // A new block is already zero, which is what a creator must start from; writing the zeros
  // again could wipe a window that another process opened in the meantime.
  record_ = static_cast<Record*>(block_.view.data());
  log(DEBUG, logtype::kAll, block_.memory.existed() ? " %d open shm %s\n" : " %d create shm %s\n",
      static_cast<int>(platform::currentProcessId()), name_.c_str());
}

std::uint32_t Throttler::lock() const {
  // The held value is the holder's process id, so that a waiter can tell a holder that was
  // killed between taking and releasing the lock, and take the lock over from it.
  const std::uint32_t self = platform::currentProcessId();
  std::int64_t spinningSince = 0;
  std::uint32_t seenHolder = 0;
  std::int64_t seenSince = 0;
  for (;;) {
    std::uint32_t holder = 0;
    if (record_->lock.compare_exchange_strong(holder, self, std::memory_order_acquire)) {
      if (testHoldMillis_ > 0) {
        log(WARNING, logtype::kAll, "Test setting: holding the throttler's lock for %lld ms, pid=%u\n",
            static_cast<long long>(testHoldMillis_), static_cast<unsigned>(self));
        std::this_thread::sleep_for(std::chrono::milliseconds(testHoldMillis_));
      }
      return 0;
    }
    // Back off with a growing number of spin-wait hints so that contending processes do not
    // saturate the memory bus.
    for (int hints = 1; (holder = record_->lock.load(std::memory_order_relaxed)) != 0;
         hints = hints < kMaxSpinHints ? hints * 2 : hints) {
      for (int i = 0; i < hints; ++i) platform::cpuRelax();
      if (hints < kMaxSpinHints) continue;
      const std::int64_t t = steadyMillis();
      if (spinningSince == 0) spinningSince = t;
      if (t - spinningSince < kHolderCheckMillis) continue;
      spinningSince = t;
      if (holder != seenHolder) {
        seenHolder = holder;
        seenSince = t;
      }
      // Threads of this process hold it only briefly and cannot be dead while this one runs.
      const bool stale = t - seenSince >= kStaleHoldMillis;
      if (!stale && (holder == self || platform::isProcessAlive(holder))) continue;
      if (record_->lock.compare_exchange_strong(holder, self, std::memory_order_acquire)) return holder;
    }
  }
}

void Throttler::unlock() const { record_->lock.store(0, std::memory_order_release); }

Throttler::Window Throttler::window() const {
  const std::uint32_t endedHolder = lock();
  const Window w{record_->windowStart, record_->count};
  unlock();
  noteTakeOver(endedHolder);
  return w;
}

bool Throttler::compareAndWrite(Window& seen, Window next) {
  const std::uint32_t endedHolder = lock();
  const Window current{record_->windowStart, record_->count};
  const bool unchanged = current == seen;
  if (unchanged) {
    record_->windowStart = next.start;
    record_->count = next.count;
  }
  unlock();
  noteTakeOver(endedHolder);
  if (!unchanged) seen = current;
  return unchanged;
}

bool Throttler::waitForSending() {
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
      if (policy_.host && !policy_.host->keepGoing()) return false;
      platform::yieldThread();
    }
  }
}

}  // namespace kavory
