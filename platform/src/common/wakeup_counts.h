// The two words at the start of every system's wake-up object, and the event-count steps on them
// that every system takes alike (see platform/shared_wakeup.h). How a waiter sleeps and how a
// notifier reaches it are the system's, in src/<system>/shared_wakeup.cpp.
//
// Other processes, and on Windows 32-bit and 64-bit programs alike, read the same words: their
// layout must not change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform::wakeup {

struct Counts {
  std::uint32_t notifications;  // one more for every notifyAll() that found a waiter
  std::uint32_t waiters;        // announced waiters
};
static_assert(sizeof(Counts) == 8 && offsetof(Counts, notifications) == 0 && offsetof(Counts, waiters) == 4);

// The words are plain fields of a mapped object, each used atomically by every process.
inline std::atomic_ref<std::uint32_t> word(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field); }

// Waiter: counts itself in, and returns the ticket that its sleep compares against.
inline std::uint32_t announce(Counts& counts) {
  word(counts.waiters).fetch_add(1, std::memory_order_seq_cst);
  // Orders the announcement before the caller's re-check, against the notifier's fence.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return word(counts.notifications).load(std::memory_order_seq_cst);
}

// Waiter: counts itself out.
inline void withdraw(Counts& counts) { word(counts.waiters).fetch_sub(1, std::memory_order_seq_cst); }

// True while no notification has come since `ticket` was drawn.
inline bool unnotified(Counts& counts, std::uint32_t ticket) {
  return word(counts.notifications).load(std::memory_order_seq_cst) == ticket;
}

// Notifier: false after one load when nobody waits; otherwise counts the notification, and the
// caller wakes the waiters.
inline bool countNotification(Counts& counts) {
  // Orders the caller's publication before the look at the waiters, against announce().
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (word(counts.waiters).load(std::memory_order_relaxed) == 0) return false;
  word(counts.notifications).fetch_add(1, std::memory_order_seq_cst);
  return true;
}

}  // namespace platform::wakeup
