// The words of every system's wake-up object, and the steps on them that every system takes
// alike (see platform/shared_wakeup.h). How a waiter sleeps and how a notifier reaches it are the
// system's, in src/<system>/shared_wakeup.cpp.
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

// Every announced waiter holds a slot: the process id that owns it and whether its waiter is
// announced, in one 64-bit word (owner in the low half, armed in the high half, as two 32-bit
// fields little-endian), so that a slot whose process died is counted out exactly once and never
// one that a new owner armed meanwhile. A waiter that finds no slot does not announce itself.
inline constexpr int kSlots = 64;
inline constexpr int kNoSlot = -1;

struct Slot {
  std::uint32_t owner;  // process id, 0 when free
  std::uint32_t armed;  // 1 while its waiter is announced
};

struct Words {
  Counts counts;
  Slot slots[kSlots];
};
static_assert(offsetof(Words, slots) == 8 && sizeof(Words) == 8 + kSlots * 8 && sizeof(Slot) == 8);

// The words are plain fields of a mapped object, each used atomically by every process.
inline std::atomic_ref<std::uint32_t> word(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field); }
// A slot as one word; the object is mapped at a page, so every slot is 8-byte aligned.
inline std::atomic_ref<std::uint64_t> slotWord(Slot& slot) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(&slot));
}
inline constexpr std::uint64_t slotValue(std::uint32_t owner, bool armed) {
  return std::uint64_t{owner} | (std::uint64_t{armed ? 1u : 0u} << 32);
}
inline constexpr std::uint32_t ownerOf(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
inline constexpr bool armedIn(std::uint64_t value) { return (value >> 32) != 0; }

// Counts one waiter out, never below zero.
inline void withdraw(Counts& counts) {
  std::uint32_t waiters = word(counts.waiters).load(std::memory_order_relaxed);
  while (waiters != 0 && !word(counts.waiters).compare_exchange_weak(waiters, waiters - 1, std::memory_order_seq_cst)) {
  }
}

// Frees the slot whose value was `value` (a process that died), counting its waiter out if it
// was announced; false when somebody else changed the slot first.
inline bool reclaim(Words& words, int index, std::uint64_t value, std::uint64_t replacement = 0) {
  if (!slotWord(words.slots[index]).compare_exchange_strong(value, replacement, std::memory_order_acq_rel))
    return false;
  if (armedIn(value)) withdraw(words.counts);
  return true;
}

// A free slot for `pid`, or else one whose process is gone; kNoSlot when every slot is held.
template <class IsAlive>
int takeSlot(Words& words, std::uint32_t pid, IsAlive&& isAlive) {
  for (int i = 0; i < kSlots; ++i) {
    std::uint64_t expected = 0;
    if (slotWord(words.slots[i]).compare_exchange_strong(expected, slotValue(pid, false), std::memory_order_acq_rel))
      return i;
  }
  for (int i = 0; i < kSlots; ++i) {
    const std::uint64_t value = slotWord(words.slots[i]).load(std::memory_order_acquire);
    const std::uint32_t owner = ownerOf(value);
    if (owner != 0 && owner != pid && !isAlive(owner) && reclaim(words, i, value, slotValue(pid, false))) return i;
  }
  return kNoSlot;
}

// Counts out the waiters of processes that died announced (killed in their sleep), and frees
// their slots, so that notifiers stop paying for them.
template <class IsAlive>
void sweepDead(Words& words, std::uint32_t self, IsAlive&& isAlive) {
  for (int i = 0; i < kSlots; ++i) {
    const std::uint64_t value = slotWord(words.slots[i]).load(std::memory_order_acquire);
    const std::uint32_t owner = ownerOf(value);
    if (armedIn(value) && owner != self && !isAlive(owner)) reclaim(words, i, value);
  }
}

// How often a notifier handle sweeps, while it finds waiters: asking the system whether a
// process lives costs a call per armed slot.
inline constexpr std::int64_t kSweepEveryMs = 100;

// Notifier: sweeps when the last sweep through this handle is kSweepEveryMs old. `lastSweep` is
// the handle's, in milliseconds of a monotonic clock; notifiers on several threads race for it.
template <class IsAlive>
void sweepIfDue(Words& words, std::atomic<std::int64_t>& lastSweep, std::int64_t nowMs, std::uint32_t self,
                IsAlive&& isAlive) {
  std::int64_t last = lastSweep.load(std::memory_order_relaxed);
  if (last != 0 && nowMs - last < kSweepEveryMs) return;
  if (!lastSweep.compare_exchange_strong(last, nowMs == 0 ? 1 : nowMs, std::memory_order_relaxed)) return;
  sweepDead(words, self, isAlive);
}

// The slot's owner leaves it.
inline void releaseSlot(Words& words, int index) { slotWord(words.slots[index]).store(0, std::memory_order_release); }

// Waiter: counts itself in, then arms its slot, and returns the ticket that its sleep compares
// against. In this order a process that dies in between leaves a count that no slot shows (a
// notifier pays for it) rather than a slot that a sweep would count out twice.
inline std::uint32_t announce(Words& words, int slot, std::uint32_t pid) {
  word(words.counts.waiters).fetch_add(1, std::memory_order_seq_cst);
  slotWord(words.slots[slot]).store(slotValue(pid, true), std::memory_order_seq_cst);
  // Orders the announcement before the caller's re-check, against the notifier's fence.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return word(words.counts.notifications).load(std::memory_order_seq_cst);
}

// Waiter: disarms its slot, then counts itself out (the reverse order of announce).
inline void withdraw(Words& words, int slot, std::uint32_t pid) {
  slotWord(words.slots[slot]).store(slotValue(pid, false), std::memory_order_seq_cst);
  withdraw(words.counts);
}

// A waiter without a slot: the ticket only, nothing announced.
inline std::uint32_t ticketOf(Counts& counts) { return word(counts.notifications).load(std::memory_order_seq_cst); }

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

// Announced waiters, for diagnostics and tests.
inline std::uint32_t waitersOf(Counts& counts) { return word(counts.waiters).load(std::memory_order_seq_cst); }

}  // namespace platform::wakeup
