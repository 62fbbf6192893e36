// SharedWakeup on Windows. A named kernel object cannot compare a word and sleep in one step the
// way a futex does, and an event shared by all waiters would need somebody to reset it, which
// races with the next waiter. So every waiting thread gets an auto-reset event of its own: it
// takes a slot in the shared object, announces itself by arming the slot, and a notifier sets
// the event of every armed slot. A set event stays set until its waiter has slept on it, so a
// notification between the re-check and the sleep is never lost; one that comes after the
// waiter withdrew only makes its next wait return early.
//
// Slots belong to a process id. A slot whose process died is taken over by the next waiter that
// finds no free one.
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

constexpr int kSlots = 64;
constexpr int kNoSlot = -1;

struct Slot {
  std::uint32_t owner;  // process id, 0 when free
  std::uint32_t armed;  // 1 while its waiter is announced
};

struct Words {
  wakeup::Counts counts;
  Slot slots[kSlots];
};
static_assert(offsetof(Words, slots) == 8 && sizeof(Words) == 8 + kSlots * 8);

using wakeup::word;

}  // namespace

struct SharedWakeup::Impl {
  SharedMemory memory;
  SharedMemoryView view;
  int slot = kNoSlot;
  bool slotTried = false;
  HANDLE ownEvent = nullptr;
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
    if (slot != kNoSlot) word(words()->slots[slot].owner).store(0, std::memory_order_release);
  }

  bool claim(int index, std::uint32_t expected, std::uint32_t pid) {
    if (!word(words()->slots[index].owner).compare_exchange_strong(expected, pid, std::memory_order_acq_rel))
      return false;
    ownEvent = ::CreateEventW(nullptr, FALSE, FALSE, eventName(index).c_str());
    if (ownEvent == nullptr) {
      word(words()->slots[index].owner).store(0, std::memory_order_release);
      return false;
    }
    slot = index;
    return true;
  }

  // Once per handle: a free slot, or else one whose process is gone.
  void takeSlot() {
    slotTried = true;
    const std::uint32_t pid = currentProcessId();
    for (int i = 0; i < kSlots; ++i) {
      if (claim(i, 0, pid)) return;
    }
    for (int i = 0; i < kSlots; ++i) {
      const std::uint32_t owner = word(words()->slots[i].owner).load(std::memory_order_acquire);
      if (owner != 0 && owner != pid && !isProcessAlive(owner) && claim(i, owner, pid)) return;
    }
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
  if (impl_->slot != kNoSlot) word(w->slots[impl_->slot].armed).store(1, std::memory_order_seq_cst);
  return wakeup::announce(w->counts);
}

void SharedWakeup::cancelWait() {
  Words* w = impl_->words();
  if (impl_->slot != kNoSlot) word(w->slots[impl_->slot].armed).store(0, std::memory_order_seq_cst);
  wakeup::withdraw(w->counts);
}

void SharedWakeup::wait(std::uint32_t ticket, std::uint32_t timeout_ms) {
  if (wakeup::unnotified(impl_->words()->counts, ticket)) {
    if (impl_->slot != kNoSlot)
      ::WaitForSingleObject(impl_->ownEvent, timeout_ms);
    else
      yieldThread();
  }
  cancelWait();
}

void SharedWakeup::notifyAll() {
  Words* w = impl_->words();
  if (!wakeup::countNotification(w->counts)) return;
  for (int i = 0; i < kSlots; ++i) {
    if (word(w->slots[i].armed).load(std::memory_order_seq_cst) == 0) continue;
    if (HANDLE event = impl_->eventOf(i)) ::SetEvent(event);
  }
}

}  // namespace platform
