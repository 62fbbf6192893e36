// SharedWakeup on Linux: a futex on the first word of a small shared object. The word counts
// notifications; the second word counts announced waiters, so that a notifier with nobody to
// wake leaves after one load. The futex calls are the shared (not process-private) ones, since
// the word is mapped at different addresses in different processes. The waiters' slots serve
// only to count out the waiters of dead processes; the futex wakes every sleeper at once.
#include "platform/shared_wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "common/wakeup_counts.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace platform {

namespace {

long futex(std::uint32_t* address, int operation, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, operation, value, timeout, nullptr, 0);
}

// The object carries the slots since they were added; its own name keeps it apart from the
// 64-byte object of earlier builds, which a process of this build could not map.
std::string objectName(const std::string& name) { return name + "_slots"; }

std::int64_t monotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct SharedWakeup::Impl {
  SharedMemory memory;
  SharedMemoryView view;
  int slot = wakeup::kNoSlot;
  bool slotTried = false;
  std::atomic<std::int64_t> lastSweep{0};

  wakeup::Words& words() const { return *static_cast<wakeup::Words*>(view.data()); }
  // `notifications` is the futex word.
  wakeup::Counts& counts() const { return words().counts; }

  ~Impl() {
    if (slot != wakeup::kNoSlot) wakeup::releaseSlot(words(), slot);
  }

  static Impl* attach(SharedMemory memory, int& error) {
    if (!memory) return nullptr;
    SharedMemoryView view = memory.map(sizeof(wakeup::Words), error);
    if (!view) return nullptr;
    auto* impl = new Impl;
    impl->memory = std::move(memory);
    impl->view = std::move(view);
    return impl;
  }
};

SharedWakeup SharedWakeup::createOrOpen(const std::string& name, int& error) {
  return SharedWakeup(Impl::attach(SharedMemory::createOrOpen(objectName(name), sizeof(wakeup::Words), error), error));
}

SharedWakeup SharedWakeup::openExisting(const std::string& name, int& error) {
  return SharedWakeup(Impl::attach(SharedMemory::openExisting(objectName(name), error), error));
}

void SharedWakeup::close() {
  delete impl_;
  impl_ = nullptr;
}

std::uint32_t SharedWakeup::prepareWait() {
  if (!impl_->slotTried) {
    impl_->slotTried = true;
    impl_->slot = wakeup::takeSlot(impl_->words(), currentProcessId(), isProcessAlive);
  }
  if (impl_->slot == wakeup::kNoSlot) return wakeup::ticketOf(impl_->counts());
  return wakeup::announce(impl_->words(), impl_->slot, currentProcessId());
}

void SharedWakeup::cancelWait() {
  if (impl_->slot != wakeup::kNoSlot) wakeup::withdraw(impl_->words(), impl_->slot, currentProcessId());
}

void SharedWakeup::wait(std::uint32_t ticket, std::uint32_t timeout_ms) {
  if (impl_->slot == wakeup::kNoSlot) {
    // Unannounced: nobody would wake it, so it does not sleep.
    yieldThread();
    return;
  }
  const timespec timeout{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  // The kernel compares the word with the ticket and sleeps in one step: a notification that
  // came in between makes it return at once (EAGAIN).
  futex(&impl_->counts().notifications, FUTEX_WAIT, ticket, &timeout);
  cancelWait();
}

void SharedWakeup::notifyAll() {
  if (!wakeup::countNotification(impl_->counts())) return;
  futex(&impl_->counts().notifications, FUTEX_WAKE, INT_MAX, nullptr);
  wakeup::sweepIfDue(impl_->words(), impl_->lastSweep, monotonicMillis(), currentProcessId(), isProcessAlive);
}

std::uint32_t SharedWakeup::announcedWaiters() const { return wakeup::waitersOf(impl_->counts()); }

}  // namespace platform
