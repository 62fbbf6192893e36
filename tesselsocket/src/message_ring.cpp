#include "message_ring.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"  // platform::yieldThread

namespace tessel::net {

namespace {

// A producer that keeps waiting for space says so this often, so a stuck consumer shows.
constexpr int slow_consumer_report_interval = 50;

void store_length(std::byte* at, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(length >> (8 * i));
}

std::uint32_t load_length(const std::byte* at) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return length;
}

// Marks a write in progress so that reset() waits for it to leave.
class busy_scope {
 public:
  explicit busy_scope(std::atomic<bool>& busy) : busy_(busy) { busy_.store(true); }
  ~busy_scope() { busy_.store(false, std::memory_order_release); }
  busy_scope(const busy_scope&) = delete;
  busy_scope& operator=(const busy_scope&) = delete;

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

message_ring::message_ring(std::uint32_t size)
    : owned_(new std::byte[size]), buffer_(owned_.get()), capacity_(size), mask_(size - 1) {
  assert(size && !(size & mask_));
}

message_ring::message_ring(std::byte* storage, std::uint32_t size)
    : buffer_(storage), capacity_(size), mask_(size - 1) {
  assert(size && !(size & mask_));
}

bool message_ring::write(const void* data, std::uint32_t length, std::uint32_t remaining) {
  busy_scope busy(busy_);
  // busy_ is raised before paused_ is looked at, and reset() raises paused_ before it looks at
  // busy_: one of the two always sees the other.
  if (paused_.load() || length == 0) {
    drop_message();
    return false;
  }
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  if (in_progress_ && generation != message_generation_) {
    drop_message();  // a reset wiped the parts written so far
    return false;
  }

  if (!in_progress_) {
    const std::uint64_t total = std::uint64_t{length} + remaining + header_size;
    if (total >= capacity_) return false;
    std::uint32_t begin = reserved_.fetch_add(static_cast<std::uint32_t>(total), std::memory_order_relaxed);
    const std::uint32_t offset = begin & mask_;
    if (offset + total > capacity_) {
      // The record would cross the end of the buffer: fill up to the end, start again at 0.
      const std::uint32_t pad = capacity_ - offset;
      reserved_.fetch_add(pad, std::memory_order_relaxed);
      if (!wait_for_space(begin, 1, generation)) return false;
      buffer_[offset] = static_cast<std::byte>(record_kind::filler);
      begin_ = begin;
      publish(pad);
      begin = begin_;
    }
    if (!wait_for_space(begin, static_cast<std::uint32_t>(total), generation)) return false;
    begin_ = begin;
    total_ = static_cast<std::uint32_t>(total);
    remaining_ = length + remaining;
    invalid_ = false;
    message_generation_ = generation;
    in_progress_ = true;
    std::byte* header = buffer_ + (begin & mask_);
    header[0] = static_cast<std::byte>(record_kind::message);
    store_length(header + 1, total_ - header_size);
    cursor_ = begin + header_size;
  }

  // A part must bring exactly what the earlier parts announced; anything else would leave
  // unwritten bytes inside the record or write past its end.
  if (!invalid_ && length <= remaining_ && remaining_ - length == remaining) {
    std::memcpy(buffer_ + (cursor_ & mask_), data, length);
    cursor_ += length;
    remaining_ -= length;
  } else {
    invalid_ = true;
  }
  if (remaining != 0) return true;

  if (invalid_) {
    std::printf("message messed up, mark buffer invalid. begin=%zu", static_cast<std::size_t>(begin_));
    std::fflush(stdout);
    buffer_[begin_ & mask_] = static_cast<std::byte>(record_kind::invalid);
  }
  publish(total_);
  in_progress_ = false;
  return true;
}

bool message_ring::wait_for_space(std::uint32_t position, std::uint32_t length, std::uint32_t generation) {
  // Unmasked positions: the bytes in use are position - read_index_, which also tells a full
  // ring from an empty one.
  int retries = 0;
  while (!paused_.load(std::memory_order_acquire) &&
         position + length - read_index_.load(std::memory_order_acquire) > capacity_) {
    if (retries % slow_consumer_report_interval == 0 && wait_handler_ != nullptr) wait_handler_(wait_context_);
    if (++retries % slow_consumer_report_interval == 0) {
      std::printf("Slow consumer. begin=%zu, end=%zu, read_index=%zu, retry_count=%d\n",
                  static_cast<std::size_t>(position & mask_), static_cast<std::size_t>((position + length) & mask_),
                  static_cast<std::size_t>(read_index_.load(std::memory_order_relaxed) & mask_), retries);
    }
    platform::yieldThread();
  }
  return !paused_.load(std::memory_order_acquire) && generation_.load(std::memory_order_acquire) == generation;
}

void message_ring::publish(std::uint32_t length) {
  // One producer: the records before begin_ are all published already.
  committed_.store(begin_ + length, std::memory_order_release);
  begin_ += length;
}

std::span<std::byte> message_ring::read() {
  if (paused_.load(std::memory_order_acquire)) return {};
  for (;;) {
    if (pending_ != 0) {
      return {buffer_ + ((read_position_ + header_size) & mask_), pending_ - header_size};
    }
    if (read_position_ == committed_.load(std::memory_order_acquire)) return {};
    const std::uint32_t offset = read_position_ & mask_;
    const auto kind = static_cast<record_kind>(buffer_[offset]);
    if (kind == record_kind::filler) {
      read_position_ += capacity_ - offset;
      read_index_.store(read_position_, std::memory_order_release);
      continue;
    }
    const std::uint32_t length = load_length(buffer_ + offset + 1);
    if (kind == record_kind::message) {
      pending_ = header_size + length;
      continue;
    }
    read_position_ += header_size + length;
    read_index_.store(read_position_, std::memory_order_release);
  }
}

void message_ring::consume() {
  if (pending_ == 0) return;
  read_position_ += pending_;
  pending_ = 0;
  read_index_.store(read_position_, std::memory_order_release);
}

void message_ring::reset() {
  paused_.store(true);
  while (busy_.load()) platform::cpuRelax();
  reserved_.store(0, std::memory_order_relaxed);
  committed_.store(0, std::memory_order_relaxed);
  read_position_ = 0;
  pending_ = 0;
  read_index_.store(0, std::memory_order_relaxed);
  // Raised only now, while no write can be inside: a write that started before the reset and
  // continues a message afterwards sees the new generation and drops the message.
  generation_.fetch_add(1, std::memory_order_release);
  paused_.store(false);
}

}  // namespace tessel::net
