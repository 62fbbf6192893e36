#include "plugin/rest/throttler.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "plugin/log/plugin_log.h"

namespace kavory {

struct Throttler::Record {
  std::atomic<std::uint32_t> lock;
  std::uint32_t reserved0;
  std::int64_t windowStart;  // MonotonicClock nanoseconds
  std::int32_t count;
  std::uint8_t reserved1[44];
};

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr int kMaxSpinHints = 64;
// How long a waiter spins before it asks whether the holder still runs. Holds last a few
// hundred nanoseconds, so only a holder that died (or was suspended) takes this long.
constexpr std::chrono::milliseconds kHolderCheck{100};
// A holder keeps the lock for a few loads and stores. One seen holding it this long is taken
// for ended whatever its process id shows: a reused id (Windows hands ids out again soon) would
// otherwise pass for a live holder and keep every waiter spinning for ever.
constexpr std::chrono::milliseconds kStaleHold{5000};

// The test setting described in throttler.h; 0 when unset or not a positive number, and always
// in a build without test hooks.
std::chrono::milliseconds testHold() {
#if defined(KAVORY_TEST_HOOKS)
  const char* text = std::getenv("KAVORY_TEST_THROTTLER_HOLD_MS");
  if (text == nullptr) return {};
  char* end = nullptr;
  const long long millis = std::strtoll(text, &end, 10);
  return std::chrono::milliseconds(end != text && *end == '\0' && millis > 0 ? millis : 0);
#else
  return {};
#endif
}

std::int64_t toRecord(platform::MonotonicTime t) { return t.time_since_epoch().count(); }
platform::MonotonicTime fromRecord(std::int64_t nanos) {
  return platform::MonotonicTime(platform::MonotonicClock::duration(nanos));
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
    : policy_(policy), testHold_(testHold()), name_(std::move(name)), block_(std::move(block)) {
  static_assert(sizeof(Record) == kBlockSize && offsetof(Record, windowStart) == 8 && offsetof(Record, count) == 16,
                "other processes read this layout");
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the lock word is shared between processes");
  if (!policy_.now) policy_.now = &platform::MonotonicClock::now;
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
  std::optional<platform::MonotonicTime> spinningSince;
  std::uint32_t seenHolder = 0;
  platform::MonotonicTime seenSince{};
  for (;;) {
    std::uint32_t holder = 0;
    if (record_->lock.compare_exchange_strong(holder, self, std::memory_order_acquire)) {
      if (testHold_.count() > 0) {
        log(WARNING, logtype::kAll, "Test setting: holding the throttler's lock for %lld ms, pid=%u\n",
            static_cast<long long>(testHold_.count()), static_cast<unsigned>(self));
        std::this_thread::sleep_for(testHold_);
      }
      return 0;
    }
    // Back off with a growing number of spin-wait hints so that contending processes do not
    // saturate the memory bus.
    for (int hints = 1; (holder = record_->lock.load(std::memory_order_relaxed)) != 0;
         hints = hints < kMaxSpinHints ? hints * 2 : hints) {
      for (int i = 0; i < hints; ++i) platform::cpuRelax();
      if (hints < kMaxSpinHints) continue;
      // The real clock even under a test policy: these waits are about processes, not windows.
      const platform::MonotonicTime t = platform::MonotonicClock::now();
      if (!spinningSince) spinningSince = t;
      if (t - *spinningSince < kHolderCheck) continue;
      spinningSince = t;
      if (holder != seenHolder) {
        seenHolder = holder;
        seenSince = t;
      }
      // Threads of this process hold it only briefly and cannot be dead while this one runs.
      const bool stale = t - seenSince >= kStaleHold;
      if (!stale && (holder == self || platform::isProcessAlive(holder))) continue;
      if (record_->lock.compare_exchange_strong(holder, self, std::memory_order_acquire)) return holder;
    }
  }
}

void Throttler::unlock() const { record_->lock.store(0, std::memory_order_release); }

Throttler::Window Throttler::window() const {
  const std::uint32_t endedHolder = lock();
  const Window w{fromRecord(record_->windowStart), record_->count};
  unlock();
  noteTakeOver(endedHolder);
  return w;
}

bool Throttler::compareAndWrite(Window& seen, Window next) {
  const std::uint32_t endedHolder = lock();
  const Window current{fromRecord(record_->windowStart), record_->count};
  const bool unchanged = current == seen;
  if (unchanged) {
    record_->windowStart = toRecord(next.start);
    record_->count = next.count;
  }
  unlock();
  noteTakeOver(endedHolder);
  if (!unchanged) seen = current;
  return unchanged;
}

bool Throttler::waitForSending() {
  // A window that starts after now was not written by this machine's clock since its boot (a
  // block left by an older plugin that stored wall times): it has ended too, rather than holding
  // every caller until the clock catches up.
  const auto ended = [this](const Window& w, platform::MonotonicTime t) {
    return t - w.start >= policy_.window || t < w.start;
  };
  for (;;) {
    Window seen = window();
    platform::MonotonicTime t = now();  // one clock reading on the path that passes at once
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
