// SharedWakeup on Windows. A named kernel object cannot compare a word and sleep in one step the
// way a futex does, and an event shared by all waiters would need somebody to reset it, which
// races with the next waiter. So every waiting thread gets an auto-reset event of its own: it
// takes a slot in the shared object, announces itself by arming the slot, and a notifier sets
// the event of every armed slot. A set event stays set until its waiter has slept on it, so a
// notification between the re-check and the sleep is never lost; one that comes after the
// waiter withdrew only makes its next wait return early.
//
// Slots belong to a process id (platform/src/common/wakeup_counts.h). A waiter that finds no free
// slot takes over one whose process died, and notifiers count out the waiters of dead processes.

#include "platform/shared_wakeup.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/wakeup_counts.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "wide_text.h"

namespace platform {

namespace {

using wakeup::kNoSlot;
using wakeup::kSlots;
using wakeup::Words;

std::int64_t monotonicMillis() { return static_cast<std::int64_t>(::GetTickCount64()); }

}  // namespace

struct SharedWakeup::Impl {
  SharedMemory memory;
  SharedMemoryView view;
  int slot = kNoSlot;
  bool slotTried = false;
  HANDLE ownEvent = nullptr;
  std::atomic<std::int64_t> lastSweep{0};
  // The notifier's handles to other waiters' events, opened when first needed.
  std::atomic<HANDLE> events[kSlots] = {};

  Words* words() const { return static_cast<Words*>(view.data()); }
  std::wstring eventName(int index) const {
    return L"Local\\" + win32::widen(memory.name() + "." + std::to_string(index));
  }

  ~Impl() {
    for (std::atomic<HANDLE>& event : events) {
      if (HANDLE h = event.load()) ::CloseHandle(h);
    }
    if (ownEvent != nullptr) ::CloseHandle(ownEvent);
    if (slot != kNoSlot) wakeup::releaseSlot(*words(), slot);
  }

  // Once per handle: a slot and the event of it.
  void takeSlot() {
    slotTried = true;
    const int index = wakeup::takeSlot(*words(), currentProcessId(), isProcessAlive);
    if (index == kNoSlot) return;
    ownEvent = ::CreateEventW(nullptr, FALSE, FALSE, eventName(index).c_str());
    if (ownEvent == nullptr) {
      wakeup::releaseSlot(*words(), index);
      return;
    }
    // A handle kept from the slot's earlier owner points at that owner's event, which is gone
    // or is this one: either way the name now opens this one.
    slot = index;
  }

  static Impl* attach(SharedMemory memory, int& error) {
    if (!memory) return nullptr;
    SharedMemoryView view = memory.map(sizeof(Words), error);
    if (!view) return nullptr;
    auto* impl = new Impl;
    impl->memory = std::move(memory);
    impl->view = std::move(view);
    return impl;
  }

  HANDLE eventOf(int index) {
    if (index == slot) return ownEvent;
    HANDLE h = events[index].load(std::memory_order_acquire);
    if (h != nullptr) return h;
    HANDLE opened = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(index).c_str());
    if (opened == nullptr) return nullptr;
    if (!events[index].compare_exchange_strong(h, opened, std::memory_order_acq_rel)) {
      ::CloseHandle(opened);
      return h;
    }
    return opened;
  }
};

SharedWakeup SharedWakeup::createOrOpen(const std::string& name, int& error) {
  return SharedWakeup(Impl::attach(SharedMemory::createOrOpen(name, sizeof(Words), error), error));
}

SharedWakeup SharedWakeup::openExisting(const std::string& name, int& error) {
  return SharedWakeup(Impl::attach(SharedMemory::openExisting(name, error), error));
}

void SharedWakeup::close() {
  delete impl_;
  impl_ = nullptr;
}

std::uint32_t SharedWakeup::prepareWait() {
  if (!impl_->slotTried) impl_->takeSlot();
  Words* w = impl_->words();
  if (impl_->slot == kNoSlot) return wakeup::ticketOf(w->counts);
  return wakeup::announce(*w, impl_->slot, currentProcessId());
}

void SharedWakeup::cancelWait() {
  if (impl_->slot != kNoSlot) wakeup::withdraw(*impl_->words(), impl_->slot, currentProcessId());
}

void SharedWakeup::wait(std::uint32_t ticket, std::uint32_t timeout_ms) {
  if (impl_->slot == kNoSlot) {
    yieldThread();  // unannounced: nobody would wake it
    return;
  }
  if (wakeup::unnotified(impl_->words()->counts, ticket)) ::WaitForSingleObject(impl_->ownEvent, timeout_ms);
  cancelWait();
}

void SharedWakeup::notifyAll() {
  Words* w = impl_->words();
  if (!wakeup::countNotification(w->counts)) return;
  for (int i = 0; i < kSlots; ++i) {
    if (!wakeup::armedIn(wakeup::slotWord(w->slots[i]).load(std::memory_order_seq_cst))) continue;
    if (HANDLE event = impl_->eventOf(i)) ::SetEvent(event);
  }
  wakeup::sweepIfDue(*w, impl_->lastSweep, monotonicMillis(), currentProcessId(), isProcessAlive);
}

std::uint32_t SharedWakeup::announcedWaiters() const { return wakeup::waitersOf(impl_->words()->counts); }

}  // namespace platform
