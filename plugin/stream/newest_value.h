// kavory::NewestValue<T>: the newest of a run of values that writer threads keep replacing and
// reader threads copy out whole, without locks and without waiting for the writers. It holds a
// symbol's newest quote or trade between the stream's reader thread (and the host's seeding)
// and the host's thread.
//
// Threading contract:
// - Fewer threads than kSlots may write at once (the stream and the host's seeding are two).
//   With kSlots writes under way at once every slot may be mid-write, and a copy then finds
//   none whole to give. Each write takes the next index and the slot of that index, and fills
//   it while the slot's version is odd. The writers of one slot take it in index order: a
//   writer a lap ahead of another waits for it, which takes no longer than the other's few
//   stores unless that thread is descheduled.
// - Any number of threads may copy at once, without waiting. A copy is whole: a slot whose
//   version moved while it was copied is passed over, so a writer that laps the reader any
//   number of times never hands it a value mixed from two writes. The newest value written
//   completely is the one given; a later copy never gives an older one: a slot found to hold,
//   or to be taken for, the candidate's index or a later one is never passed over for an older
//   slot. The reader starts its search again only when the writers lapped it, that is when
//   they made progress.
// - Every shared word is read and written as an atomic, so a copy is no data race.
//
// Memory: kSlots x (16 + sizeof(T)) bytes and a counter; a slot written while the reader copies
// another one costs nothing, so a few slots are enough.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "platform/clock.h"

namespace kavory {

template <class T>
class NewestValue {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(std::uint64_t) == 0 &&
                    alignof(T) <= alignof(std::uint64_t),
                "copied word by word");
  static constexpr std::size_t kWords = sizeof(T) / sizeof(std::uint64_t);
  using Words = std::array<std::uint64_t, kWords>;

 public:
  static constexpr std::uint32_t kSlots = 4;

  NewestValue() = default;
  NewestValue(const NewestValue&) = delete;
  NewestValue& operator=(const NewestValue&) = delete;

  // Writes the next value: `edit` changes, in place, what the slot of the new index held
  // before (the value kSlots writes back, or T{}), so fields it leaves alone keep that.
  template <class Edit>
  void write(Edit edit) {
    fill(next_.fetch_add(1, std::memory_order_acq_rel), edit);
  }

  // Stores `value` only as the first value of all, and tells whether it was: a value that may
  // be older than what a writer stored meanwhile (a seed fetched while the stream already
  // delivers) never replaces it.
  bool storeFirst(const T& value) {
    std::uint64_t none = 0;
    if (!next_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return false;
    fill(0, [&](T& slotValue) { slotValue = value; });
    return true;
  }

  void store(const T& value) {
    write([&](T& slotValue) { slotValue = value; });
  }

  // A whole copy of the newest value written completely, or none while nothing is.
  std::optional<T> newest() const {
    for (;;) {
      const std::uint64_t next = next_.load(std::memory_order_acquire);
      if (next == 0) return std::nullopt;
      bool lapped = false;
      const std::uint64_t candidates = next < kSlots ? next : kSlots;
      for (std::uint64_t back = 1; back <= candidates && !lapped; ++back) {
        const std::uint64_t candidate = next - back;
        const Slot& slot = slots_[candidate % kSlots];
        const std::uint64_t before = slot.version.load(std::memory_order_acquire);
        const std::uint64_t held = slot.index.load(std::memory_order_relaxed);
        // A slot that holds the candidate or a later index is being, or has been, written a lap
        // ahead: newer values are there to be found.
        const bool ahead = held != kNone && held >= candidate;
        if (before & 1) {
          // Its writer writes the lap after `held`: the candidate itself (go on with the older
          // ones) or a lap ahead.
          lapped = ahead;
          continue;
        }
        const Words words = load(slot);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.version.load(std::memory_order_relaxed) != before) {
          // A writer came meanwhile. The candidate's own (the slot held an earlier index): go on
          // with the older ones. Any later one overwrites the candidate or what came after it,
          // and `held` may already be its index: passing over this slot could then hand out a
          // value older than one already given, so the search starts again.
          lapped = ahead;
          continue;
        }
        if (held == candidate) return std::bit_cast<T>(words);
        lapped = ahead;  // else the candidate's writer has not reached its slot yet
      }
      if (!lapped) return std::nullopt;
    }
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  struct Slot {
    std::atomic<std::uint64_t> version{0};  // odd while a writer fills the slot
    std::atomic<std::uint64_t> index{kNone};
    std::array<std::uint64_t, kWords> words{};  // T's bytes, only touched through atomic_ref
  };

  // Writes the value of `index` into its slot: `edit` changes what the slot held.
  template <class Edit>
  void fill(std::uint64_t index, Edit edit) {
    Slot& slot = slots_[index % kSlots];
    const std::uint64_t taken = take(slot, index < kSlots ? kNone : index - kSlots);
    T value = std::bit_cast<T>(load(slot));
    edit(value);
    store(slot, std::bit_cast<Words>(value));
    slot.index.store(index, std::memory_order_relaxed);
    slot.version.store(taken + 1, std::memory_order_release);
  }

  // Makes the slot's version odd for this writer, once the slot holds the index a lap before
  // this one (`previous`), and returns the odd version.
  static std::uint64_t take(Slot& slot, std::uint64_t previous) {
    for (;;) {
      std::uint64_t version = slot.version.load(std::memory_order_acquire);
      if (!(version & 1) && slot.index.load(std::memory_order_relaxed) == previous &&
          slot.version.compare_exchange_strong(version, version + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
        // The value's stores below stay after the odd version for any reader that sees one.
        std::atomic_thread_fence(std::memory_order_release);
        return version + 1;
      }
      platform::yieldThread();
    }
  }

  static Words load(const Slot& slot) {
    Words words;
    for (std::size_t i = 0; i < kWords; ++i)
      words[i] =
          std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(slot.words[i])).load(std::memory_order_relaxed);
    return words;
  }

  static void store(Slot& slot, const Words& words) {
    for (std::size_t i = 0; i < kWords; ++i)
      std::atomic_ref<std::uint64_t>(slot.words[i]).store(words[i], std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> next_{0};
  std::array<Slot, kSlots> slots_;
};

}  // namespace kavory
