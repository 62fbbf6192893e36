// The machine-wide order counter behind every client order id.
//
// Threading contract: any number of threads and processes may call next() and bump() at once
// on the same named block; a 64-bit compare-and-exchange on the shared record is the only
// synchronisation (lock-free, no system call but reading the local time). store() is for the
// restore from the order history, which runs in the creating process before the counter is
// handed out.
//
// Shared record (64 bytes, little-endian, zero when new):
//   offset 0  int32  sequence         last number's running part, 0..8191
//   offset 4  int32  conflict offset  0, 10000, ... 90000: the day's block after a collision
//   offset 8  56 bytes reserved
// Order number = date prefix * 100000 + conflict offset + sequence, where the date prefix is
// (local year - 2020) * 1000 + day of the year (0 for January 1st).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "plugin/rest/response.h"
#include "plugin/rest/shared_block.h"

namespace kavory {

inline constexpr const char* kOrderCounterName = "KavoryOrderCounter";

// The date prefix of a local calendar time.
std::int32_t orderDatePrefix(const std::tm& localTime);

class OrderCounter {
 public:
  struct Record {
    std::int32_t sequence = 0;
    std::int32_t conflictOffset = 0;
  };

  // Seconds since 1970 UTC whose local date gives the prefix; injectable so tests pick the day.
  using SecondsClock = std::int64_t (*)();

  // Opens or creates the named block; null when it cannot be created or mapped, with `failure`
  // "Failed to create shm. err=" + the system error number.
  static std::unique_ptr<OrderCounter> open(const std::string& name, SecondsClock clock, Status& failure);
  OrderCounter(const OrderCounter&) = delete;
  OrderCounter& operator=(const OrderCounter&) = delete;

  // True when this construction created the block, so nobody else had numbers from it yet.
  bool created() const { return created_; }

  // A new order number: the sequence moves on by one (wrapping from 8191 to 0).
  std::int32_t next();
  // Moves the day's numbers into the next block of ten thousand, up to 90000.
  void bump();

  Record load() const;
  void store(Record record);

  // Today's date prefix on the counter's clock.
  std::int32_t datePrefix() const;

  // The INFO line that announces the counter's state once it is in use.
  void logState() const;

 private:
  OrderCounter(SharedBlock block, SecondsClock clock);
  static std::uint64_t pack(Record r);
  static Record unpack(std::uint64_t v);

  SharedBlock block_;
  std::atomic<std::uint64_t>* record_ = nullptr;
  SecondsClock clock_;
  bool created_ = false;
};

}  // namespace kavory
