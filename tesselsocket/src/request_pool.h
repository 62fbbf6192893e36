// A preallocated pool of records with a lock-free ring of free indices, and a heap fallback
// when every pooled record is taken.
//
// Threading contract: acquire() and release() may run on any threads at once. Each record is
// released once per acquisition.
//
// The free ring is a bounded queue whose cells carry a sequence number (acquisition and
// release counts are its two ends): a cell is taken only after the release that filled it has
// finished writing the index, and refilled only after the acquisition that emptied it has
// read it, so no interleaving of threads hands out one record twice.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>  // std::less
#include <memory>
#include <new>

#include "platform/clock.h"  // platform::yieldThread

namespace tessel::net {

template <typename Record>
class request_pool {
 public:
  // Builds every record in place with `construct(place, index)`; records from the heap
  // fallback are default-constructed.
  template <typename Construct>
  request_pool(std::uint32_t size, Construct construct)
      : records_(std::allocator<Record>().allocate(size)),
        end_(records_ + size),
        free_(new cell[size]),
        size_(size),
        mask_(size - 1) {
    assert(size && !(size & (size - 1)));
    std::uint32_t built = 0;
    try {
      for (; built < size; ++built) construct(static_cast<void*>(records_ + built), built);
    } catch (...) {
      destroy(built);
      throw;
    }
    for (std::uint32_t i = 0; i < size; ++i) {
      free_[i].index = i;
      free_[i].sequence.store(i + 1, std::memory_order_relaxed);
    }
    released_.store(size, std::memory_order_relaxed);
  }

  explicit request_pool(std::uint32_t size)
      : request_pool(size, [](void* place, std::uint32_t) { new (place) Record(); }) {}

  ~request_pool() { destroy(size_); }
  request_pool(const request_pool&) = delete;
  request_pool& operator=(const request_pool&) = delete;

  // A free pooled record, or a new heap record when none is free.
  Record* acquire() {
    std::uint32_t position = acquired_.load(std::memory_order_relaxed);
    for (;;) {
      cell& c = free_[position & mask_];
      const std::uint32_t sequence = c.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::int32_t>(sequence - (position + 1));
      if (lag == 0) {
        if (acquired_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          Record* record = records_ + c.index;
          c.sequence.store(position + size_, std::memory_order_release);
          return record;
        }
      } else if (lag < 0) {
        return new Record();
      } else {
        position = acquired_.load(std::memory_order_relaxed);
      }
    }
  }

  // Returns a pooled record to the free ring, deletes a heap record; null is ignored.
  void release(Record* record) {
    if (record == nullptr) return;
    if (!owns(record)) {
      delete record;
      return;
    }
    const auto index = static_cast<std::uint32_t>(record - records_);
    std::uint32_t position = released_.load(std::memory_order_relaxed);
    for (;;) {
      cell& c = free_[position & mask_];
      const std::uint32_t sequence = c.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::int32_t>(sequence - position);
      if (lag == 0) {
        if (released_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          c.index = index;
          c.sequence.store(position + 1, std::memory_order_release);
          return;
        }
      } else if (lag < 0) {
        // The cell's acquisition has claimed it but not yet read it out: wait for that, since
        // the ring holds a place for every record and cannot be really full. By now other
        // threads may have taken the count of acquisitions past this (older) position, so the
        // distance is signed; only a double release puts it a whole ring ahead.
        assert(static_cast<std::int32_t>(position - acquired_.load(std::memory_order_relaxed)) <
                   static_cast<std::int32_t>(size_) &&
               "record released twice");
        platform::yieldThread();
        position = released_.load(std::memory_order_relaxed);
      } else {
        position = released_.load(std::memory_order_relaxed);
      }
    }
  }

  bool owns(const Record* record) const {
    return !std::less<const Record*>()(record, records_) && std::less<const Record*>()(record, end_);
  }

  std::uint32_t size() const { return size_; }

 private:
  struct cell {
    std::atomic<std::uint32_t> sequence{0};
    std::uint32_t index = 0;
  };

  void destroy(std::uint32_t built) {
    for (std::uint32_t i = 0; i < built; ++i) records_[i].~Record();
    std::allocator<Record>().deallocate(records_, size_);
  }

  Record* const records_;
  Record* const end_;
  std::unique_ptr<cell[]> free_;
  const std::uint32_t size_;
  const std::uint32_t mask_;
  alignas(64) std::atomic<std::uint32_t> acquired_{0};
  alignas(64) std::atomic<std::uint32_t> released_{0};
};

}  // namespace tessel::net
