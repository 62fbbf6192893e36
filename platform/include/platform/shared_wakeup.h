// A wake-up shared by name between the threads of several processes: waiters sleep on it, a
// notifier wakes every one of them. It follows the event-count pattern, so that a waiter never
// sleeps through the event it waits for:
//
//   waiter:   ticket = prepareWait();            notifier:  make the event visible (publish);
//             if (event already there)                      notifyAll();
//               cancelWait();
//             else
//               wait(ticket, timeout);
//
// A notifyAll() that starts after the event became visible wakes every waiter whose
// prepareWait() came before it, and a waiter whose prepareWait() came after sees the event in
// its re-check. While nobody waits, notifyAll() costs one load of a shared word. wait() may
// also return early (spuriously); callers re-check and wait again.
//
// The object called NAME lives beside the other named objects of the system: on Linux a
// SharedMemory object NAME + "_slots" whose first word is a futex; on Windows a SharedMemory
// object NAME plus one auto-reset event "Local\NAME.N" per waiting thread, N being the waiter's
// slot in the object. Every announced waiter holds one of its 64 slots, owned by its process id;
// a waiter that finds none free polls (its wait() only yields, unannounced). Waiters of a process
// that died announced (killed in its sleep) are counted out by the next notifier, within a tenth
// of a second, so notifiers stop paying a wake-up call for them.
//
// Threading contract: one thread at a time waits through a handle (on Windows the handle holds
// that thread's slot); notifyAll() may be called from any thread on any handle at once.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class SharedWakeup {
 public:
  SharedWakeup() = default;
  ~SharedWakeup();
  SharedWakeup(SharedWakeup&& other) noexcept;
  SharedWakeup& operator=(SharedWakeup&& other) noexcept;
  SharedWakeup(const SharedWakeup&) = delete;
  SharedWakeup& operator=(const SharedWakeup&) = delete;

  // Creates the object, or attaches to it when it exists. An invalid handle on failure, with the
  // system error number in `error`.
  static SharedWakeup createOrOpen(const std::string& name, int& error);
  // Attaches to an object that a live process holds; fails (ENOENT / ERROR_FILE_NOT_FOUND) when
  // there is none.
  static SharedWakeup openExisting(const std::string& name, int& error);

  bool valid() const { return impl_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Waiter: announces that this thread is about to sleep; the ticket goes to wait().
  std::uint32_t prepareWait();
  // Waiter: withdraws the announcement, when the re-check found the event.
  void cancelWait();
  // Waiter: sleeps until a notifyAll() after prepareWait(), `timeout_ms`, or a spurious return,
  // and withdraws the announcement.
  void wait(std::uint32_t ticket, std::uint32_t timeout_ms);
  // Notifier: wakes every announced waiter; one load when there is none.
  void notifyAll();

  // Waiters announced now (the dead among them until a notifier counts them out).
  std::uint32_t announcedWaiters() const;

 private:
  struct Impl;
  explicit SharedWakeup(Impl* impl) : impl_(impl) {}
  void close();
  Impl* impl_ = nullptr;
};

}  // namespace platform
