// A pool of records built as they are first needed, a lock-free stack of the released ones,
// and a heap fallback once `capacity` records are held at once.
//
// Memory follows the connections that are open: a record is built only when no released one
// is free, and the record released last is the next one handed out, so a connection that
// ends and is made again reuses its record. The pool's own footprint before the first record
// is a few bytes per place (the places themselves are reserved, not touched).
//
// Threading contract: acquire() and release() may run on any threads at once. Each record is
// released once per acquisition. The destructor runs when no record is used any more.
//
// The free stack is a Treiber stack of place indices whose head carries a count of its
// changes, so that a head popped and pushed again between another thread's read and its
// compare-exchange (ABA) makes that compare-exchange fail instead of linking a stale index.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>  // std::less
#include <memory>
#include <new>

namespace tessel::net {

template <typename Record>
class request_pool {
 public:
  explicit request_pool(std::uint32_t capacity)
      : records_(std::allocator<Record>().allocate(capacity)),
        end_(records_ + capacity),
        next_(new std::atomic<std::uint32_t>[capacity]),
        built_flags_(new bool[capacity]()),
        capacity_(capacity) {
    assert(capacity > 0 && capacity < kNone);
  }

  ~request_pool() {
    for (std::uint32_t i = 0; i < capacity_; ++i) {
      if (built_flags_[i]) records_[i].~Record();
    }
    std::allocator<Record>().deallocate(records_, capacity_);
  }
  request_pool(const request_pool&) = delete;
  request_pool& operator=(const request_pool&) = delete;

  // Any thread: the record released last, else a newly built one, else (every place holds a
  // record in use) a new heap record.
  Record* acquire() {
    std::uint64_t head = free_.load(std::memory_order_acquire);
    while (indexOf(head) != kNone) {
      const std::uint32_t next = next_[indexOf(head)].load(std::memory_order_relaxed);
      if (free_.compare_exchange_weak(head, pack(next, countOf(head) + 1), std::memory_order_acquire,
                                      std::memory_order_acquire))
        return records_ + indexOf(head);
    }
    std::uint32_t place = used_.load(std::memory_order_relaxed);
    while (place < capacity_) {
      if (used_.compare_exchange_weak(place, place + 1, std::memory_order_relaxed)) {
        Record* record = new (static_cast<void*>(records_ + place)) Record();
        built_flags_[place] = true;  // read by the destructor only
        return record;
      }
    }
    return new Record();
  }

  // Any thread: a pooled record goes onto the free stack, a heap record is deleted; null is
  // ignored.
  void release(Record* record) {
    if (record == nullptr) return;
    if (!owns(record)) {
      delete record;
      return;
    }
    const auto place = static_cast<std::uint32_t>(record - records_);
    assert(built_flags_[place] && "not a record of this pool");
    std::uint64_t head = free_.load(std::memory_order_relaxed);
    do {
      next_[place].store(indexOf(head), std::memory_order_relaxed);
    } while (!free_.compare_exchange_weak(head, pack(place, countOf(head) + 1), std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  bool owns(const Record* record) const {
    return !std::less<const Record*>()(record, records_) && std::less<const Record*>()(record, end_);
  }

  // How many records the pool holds at most; past it acquire() takes them from the heap.
  std::uint32_t capacity() const { return capacity_; }
  // How many records it has built so far: the most it held at once, up to capacity().
  std::uint32_t built() const { return used_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  static std::uint64_t pack(std::uint32_t index, std::uint32_t count) {
    return (static_cast<std::uint64_t>(count) << 32) | index;
  }
  static std::uint32_t indexOf(std::uint64_t head) { return static_cast<std::uint32_t>(head); }
  static std::uint32_t countOf(std::uint64_t head) { return static_cast<std::uint32_t>(head >> 32); }

  Record* const records_;
  Record* const end_;
  // The index below each free place on the stack (kNone at its bottom).
  const std::unique_ptr<std::atomic<std::uint32_t>[]> next_;
  const std::unique_ptr<bool[]> built_flags_;
  const std::uint32_t capacity_;
  alignas(64) std::atomic<std::uint64_t> free_{pack(kNone, 0)};
  alignas(64) std::atomic<std::uint32_t> used_{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace tessel::net
