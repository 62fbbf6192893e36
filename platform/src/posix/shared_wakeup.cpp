// SharedWakeup on Linux: a futex on the first word of a small shared object. The word counts
// notifications; the second word counts announced waiters, so that a notifier with nobody to
// wake leaves after one load. The futex calls are the shared (not process-private) ones, since
// the word is mapped at different addresses in different processes.
#include "platform/shared_wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/shared_memory.h"

namespace platform {

namespace {

struct Words {
  std::uint32_t notifications;  // the futex word
  std::uint32_t waiters;
};

std::atomic_ref<std::uint32_t> word(std::uint32_t& field) { return std::atomic_ref<std::uint32_t>(field); }

long futex(std::uint32_t* address, int operation, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, operation, value, timeout, nullptr, 0);
}

}  // namespace

struct SharedWakeup::Impl {
  SharedMemory memory;
  SharedMemoryView view;
  Words* words() const { return static_cast<Words*>(view.data()); }
};

namespace {

// 64 bytes: the words keep a cache line of their own.
constexpr std::size_t kObjectSize = 64;
static_assert(sizeof(Words) <= kObjectSize);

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

std::uint32_t SharedWakeup::prepareWait() {
  Words* w = impl_->words();
  word(w->waiters).fetch_add(1, std::memory_order_seq_cst);
  // Orders the announcement before the caller's re-check, against the notifier's fence.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return word(w->notifications).load(std::memory_order_seq_cst);
}

void SharedWakeup::cancelWait() { word(impl_->words()->waiters).fetch_sub(1, std::memory_order_seq_cst); }

void SharedWakeup::wait(std::uint32_t ticket, std::uint32_t timeout_ms) {
  Words* w = impl_->words();
  const timespec timeout{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  // The kernel compares the word with the ticket and sleeps in one step: a notification that
  // came in between makes it return at once (EAGAIN).
  futex(&w->notifications, FUTEX_WAIT, ticket, &timeout);
  cancelWait();
}

void SharedWakeup::notifyAll() {
  Words* w = impl_->words();
  // Orders the caller's publication before the look at the waiters, against prepareWait().
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (word(w->waiters).load(std::memory_order_relaxed) == 0) return;
  word(w->notifications).fetch_add(1, std::memory_order_seq_cst);
  futex(&w->notifications, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace platform
