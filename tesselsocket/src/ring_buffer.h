// A fixed ring of elements written by many producers and read by one consumer.
//
// Threading contract:
// - Producers (any number, any threads): reserve() a run of slots, fill them through at(),
//   then commit(). Commits become visible in reservation order, so a producer that reserved
//   later waits (yielding) for the ones before it.
// - Consumer (one thread): keeps its own count of taken elements, reads the element at that
//   count while it differs from committed(), and hands the slots it has read back with
//   consumed().
// - A producer waits (yielding) only while the ring holds capacity() elements the consumer has
//   not handed back, so that a burst larger than the ring delays its producers instead of
//   overwriting requests that were never read.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>

#include "platform/clock.h"  // platform::yieldThread

namespace tessel::net {

template <typename T>
class ring_buffer {
 public:
  struct reservation {
    std::uint32_t first;
    std::uint32_t count;
  };

  explicit ring_buffer(std::uint32_t size) : elements_(new T[size]()), capacity_(size), mask_(size - 1) {
    assert(size && !(size & (size - 1)));
  }
  virtual ~ring_buffer() = default;
  ring_buffer(const ring_buffer&) = delete;
  ring_buffer& operator=(const ring_buffer&) = delete;

  // Producer: claims n consecutive slots (n at most capacity()), once the consumer has handed
  // them back from the previous lap.
  reservation reserve(std::uint32_t n = 1) {
    assert(n <= capacity_);
    const reservation r{reserved_.fetch_add(n, std::memory_order_relaxed), n};
    while (r.first + n - consumed_.load(std::memory_order_acquire) > capacity_) platform::yieldThread();
    return r;
  }

  // Producer: slot i of a reservation.
  T& at(const reservation& r, std::uint32_t i) { return elements_[(r.first + i) & mask_]; }

  // Producer: publishes a filled reservation once every earlier one is published.
  void commit(const reservation& r) {
    while (committed_.load(std::memory_order_acquire) != r.first) platform::yieldThread();
    committed_.store(r.first + r.count, std::memory_order_release);
  }

  // Producer: reserve, fill and commit one element.
  void push(const T& value) {
    const reservation r = reserve(1);
    at(r, 0) = value;
    commit(r);
  }

  // Consumer: the count of published elements (wraps at 2^32).
  std::uint32_t committed() const { return committed_.load(std::memory_order_acquire); }

  // Consumer: the element with the given running number, valid once below committed().
  const T& operator[](std::uint32_t index) const { return elements_[index & mask_]; }

  // Consumer: every element below the running number `taken` has been read; producers may
  // reuse their slots.
  void consumed(std::uint32_t taken) { consumed_.store(taken, std::memory_order_release); }

  std::uint32_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<T[]> elements_;
  const std::uint32_t capacity_;
  const std::uint32_t mask_;
  alignas(64) std::atomic<std::uint32_t> committed_{0};
  alignas(64) std::atomic<std::uint32_t> reserved_{0};
  alignas(64) std::atomic<std::uint32_t> consumed_{0};
};

}  // namespace tessel::net
