// What SharedWakeup does the same on every system: the handle, its slot, the announcement and
// re-check, the counts, and counting out the waiters of dead processes. How a waiter sleeps and
// how a notifier reaches it are the system's (common/wakeup_sleeper.h).
#include "platform/shared_wakeup.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "common/wakeup_counts.h"
#include "common/wakeup_sleeper.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace platform {

namespace {

std::int64_t monotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now().time_since_epoch()).count();
}

}  // namespace

struct SharedWakeup::Impl {
  SharedMemory memory;
  SharedMemoryView view;
  wakeup::Sleeper sleeper;
  int slot = wakeup::kNoSlot;
  bool slotTried = false;
  std::atomic<std::int64_t> lastSweep{0};

  Impl(SharedMemory m, SharedMemoryView v) : memory(std::move(m)), view(std::move(v)), sleeper(memory.name()) {}
  ~Impl() {
    if (slot != wakeup::kNoSlot) wakeup::releaseSlot(words(), slot);
  }

  wakeup::Words& words() const { return *static_cast<wakeup::Words*>(view.data()); }

  // Once per handle: a slot, and what the system sleeps on in it. Without one the waiter polls.
  void takeSlot() {
    slotTried = true;
    const int index = wakeup::takeSlot(words(), currentProcessId(), isProcessAlive);
    if (index == wakeup::kNoSlot) return;
    if (!sleeper.claim(index)) {
      wakeup::releaseSlot(words(), index);
      return;
    }
    slot = index;
  }

  static Impl* attach(SharedMemory memory, int& error) {
    if (!memory) return nullptr;
    SharedMemoryView view = memory.map(sizeof(wakeup::Words), error);
    if (!view) return nullptr;
    return new Impl(std::move(memory), std::move(view));
  }
};

SharedWakeup::~SharedWakeup() { close(); }

SharedWakeup::SharedWakeup(SharedWakeup&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

SharedWakeup& SharedWakeup::operator=(SharedWakeup&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

SharedWakeup SharedWakeup::createOrOpen(const std::string& name, int& error) {
  return SharedWakeup(
      Impl::attach(SharedMemory::createOrOpen(wakeup::objectName(name), sizeof(wakeup::Words), error), error));
}

SharedWakeup SharedWakeup::openExisting(const std::string& name, int& error) {
  return SharedWakeup(Impl::attach(SharedMemory::openExisting(wakeup::objectName(name), error), error));
}

void SharedWakeup::close() {
  delete impl_;
  impl_ = nullptr;
}

std::uint32_t SharedWakeup::prepareWait() {
  if (!impl_->slotTried) impl_->takeSlot();
  if (impl_->slot == wakeup::kNoSlot) return wakeup::ticketOf(impl_->words().counts);
  return wakeup::announce(impl_->words(), impl_->slot, currentProcessId());
}

void SharedWakeup::cancelWait() {
  if (impl_->slot != wakeup::kNoSlot) wakeup::withdraw(impl_->words(), impl_->slot, currentProcessId());
}

void SharedWakeup::wait(std::uint32_t ticket, std::uint32_t timeout_ms) {
  if (impl_->slot == wakeup::kNoSlot) {
    yieldThread();  // unannounced: nobody would wake it, so it does not sleep
    return;
  }
  impl_->sleeper.sleep(impl_->words().counts, ticket, std::chrono::milliseconds(timeout_ms));
  cancelWait();
}

void SharedWakeup::notifyAll() {
  wakeup::Words& words = impl_->words();
  if (!wakeup::countNotification(words.counts)) return;
  impl_->sleeper.wakeAll(words);
  wakeup::sweepIfDue(words, impl_->lastSweep, monotonicMillis(), currentProcessId(), isProcessAlive);
}

std::uint32_t SharedWakeup::announcedWaiters() const { return wakeup::waitersOf(impl_->words().counts); }

}  // namespace platform
