/*
 * Hands out order numbers from one 64-bit record kept in a named shared memory block. open maps
 * the block; next and bump then load the record, change one half and swap the whole word in,
 * trying again when another thread or process was faster. store overwrites the record without
 * comparing. The date is not in the record: it is read from the clock for each number.
 */
#include "plugin/rest/order_counter.h"

#include "platform/clock.h"
#include "plugin/log/plugin_log.h"

namespace kavory {
namespace {

constexpr std::size_t kBlockSize = 64;
// The low 13 bits, so the mask wraps 8192 to 0 and the sequence stays below kOffsetStep, inside
// its own block.
constexpr std::int32_t kSequenceMask = 8191;
constexpr std::int32_t kOffsetStep = 10000;
constexpr std::int32_t kLastOffset = 90000;

static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && std::atomic<std::uint64_t>::is_always_lock_free,
              "other processes read the record as one plain 64-bit word");

std::int64_t wallClockSeconds() { return platform::wallClockMillis() / 1000; }

}  // namespace

// tm_year counts from 1900 and tm_yday from 0: 1 March 2024 gives 4 * 1000 + 60 = 4060.
std::int32_t orderDatePrefix(const std::tm& localTime) {
  return (localTime.tm_year + 1900 - 2020) * 1000 + localTime.tm_yday;
}

std::unique_ptr<OrderCounter> OrderCounter::open(const std::string& name, SecondsClock clock, Status& failure) {
  SharedBlock block;
  if (!block.open(name, kBlockSize, failure)) return nullptr;
  return std::unique_ptr<OrderCounter>(new OrderCounter(std::move(block), clock));
}

OrderCounter::OrderCounter(SharedBlock block, SecondsClock clock)
    : block_(std::move(block)), clock_(clock ? clock : &wallClockSeconds) {
  created_ = !block_.memory.existed();
  // Points into the mapping that block_ holds, so it is usable only as long as block_ is.
  record_ = static_cast<std::atomic<std::uint64_t>*>(block_.view.data());
}

std::uint64_t OrderCounter::pack(Record r) {
  // Going through uint32 keeps a negative half from sign-extending over the other one.
  return static_cast<std::uint32_t>(r.sequence) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.conflictOffset)) << 32);
}

OrderCounter::Record OrderCounter::unpack(std::uint64_t v) {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32))};
}

std::int32_t OrderCounter::datePrefix() const {
  std::tm local{};
  if (!platform::toLocalTime(clock_(), local)) return 0;
  return orderDatePrefix(local);
}

std::int32_t OrderCounter::next() {
  std::uint64_t current = record_->load(std::memory_order_relaxed);
  Record advanced;
  do {
    advanced = unpack(current);
    // A failed exchange reloads current, so each round advances the newest record.
    advanced.sequence = (advanced.sequence + 1) & kSequenceMask;
  } while (
      !record_->compare_exchange_weak(current, pack(advanced), std::memory_order_acq_rel, std::memory_order_relaxed));
  // Prefix 4060, offset 10000 and sequence 42 give 406010042.
  return datePrefix() * 100000 + advanced.conflictOffset + advanced.sequence;
}

void OrderCounter::bump() {
  std::uint64_t current = record_->load(std::memory_order_relaxed);
  for (;;) {
    Record moved = unpack(current);
    // At 90000 the record stays as it is.
    if (static_cast<std::int64_t>(moved.conflictOffset) + kOffsetStep > kLastOffset) return;
    moved.conflictOffset += kOffsetStep;
    if (record_->compare_exchange_weak(current, pack(moved), std::memory_order_acq_rel, std::memory_order_relaxed))
      return;
  }
}

OrderCounter::Record OrderCounter::load() const { return unpack(record_->load(std::memory_order_acquire)); }

void OrderCounter::store(Record record) { record_->store(pack(record), std::memory_order_release); }

void OrderCounter::logState() const {
  const Record r = load();
  log(INFO, logtype::kAll, "last_order_id_: conflit_cout=%d, id=%d\n", r.conflictOffset, r.sequence);
}

}  // namespace kavory
