// SharedWakeup on Linux: a futex on the first word of a small shared object. The word counts
// notifications; the second word counts announced waiters, so that a notifier with nobody to
// wake leaves after one load. The futex calls are the shared (not process-private) ones, since
// the word is mapped at different addresses in different processes.
#include "platform/shared_wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "common/wakeup_counts.h"
#include "platform/shared_memory.h"

namespace platform {

namespace {

long futex(std::uint32_t* address, int operation, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, operation, value, timeout, nullptr, 0);
}

}  // namespace

struct SharedWakeup::Impl {
  SharedMemory memory;
  SharedMemoryView view;
  // The object's first words; `notifications` is the futex word.
  wakeup::Counts& counts() const { return *static_cast<wakeup::Counts*>(view.data()); }
};

namespace {

// 64 bytes: the words keep a cache line of their own.
constexpr std::size_t kObjectSize = 64;
static_assert(sizeof(wakeup::Counts) <= kObjectSize);

}  // namespace

SharedWakeup SharedWakeup::createOrOpen(const std::string& name, int& error) {
  SharedMemory memory = SharedMemory::createOrOpen(name, kObjectSize, error);
  if (!memory) return {};
  SharedMemoryView view = memory.map(kObjectSize, error);
  if (!view) return {};
  return SharedWakeup(new Impl{std::move(memory), std::move(view)});
}

SharedWakeup SharedWakeup::openExisting(const std::string& name, int& error) {
  SharedMemory memory = SharedMemory::openExisting(name, error);
  if (!memory) return {};
  SharedMemoryView view = memory.map(kObjectSize, error);
  if (!view) return {};
  return SharedWakeup(new Impl{std::move(memory), std::move(view)});
}

void SharedWakeup::close() {
  delete impl_;
  impl_ = nullptr;
}

std::uint32_t SharedWakeup::prepareWait() { return wakeup::announce(impl_->counts()); }

void SharedWakeup::cancelWait() { wakeup::withdraw(impl_->counts()); }

void SharedWakeup::wait(std::uint32_t ticket, std::uint32_t timeout_ms) {
  const timespec timeout{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  // The kernel compares the word with the ticket and sleeps in one step: a notification that
  // came in between makes it return at once (EAGAIN).
  futex(&impl_->counts().notifications, FUTEX_WAIT, ticket, &timeout);
  cancelWait();
}

void SharedWakeup::notifyAll() {
  if (wakeup::countNotification(impl_->counts())) futex(&impl_->counts().notifications, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace platform
