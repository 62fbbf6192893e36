// SharedWakeup's sleep and wake on Windows. A named kernel object cannot compare a word and sleep
// in one step the way a futex does, and an event shared by all waiters would need somebody to
// reset it, which races with the next waiter. So every waiting thread gets an auto-reset event of
// its own, "Local\NAME.N" for its slot N, and a notifier sets the event of every armed slot. A set
// event stays set until its waiter has slept on it, so a notification between the re-check and the
// sleep is never lost; one that comes after the waiter withdrew only makes its next wait return
// early.
#include <windows.h>

#include <atomic>

#include "common/wakeup_sleeper.h"
#include "wide_text.h"

namespace platform::wakeup {

std::string objectName(const std::string& name) { return name; }

struct Sleeper::State {
  std::string name;
  int slot = kNoSlot;
  HANDLE ownEvent = nullptr;
  // The notifier's handles to other waiters' events, opened when first needed.
  std::atomic<HANDLE> events[kSlots] = {};

  std::wstring eventName(int index) const { return L"Local\\" + win32::widen(name + "." + std::to_string(index)); }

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

Sleeper::Sleeper(const std::string& objectName) : state_(std::make_unique<State>()) { state_->name = objectName; }

Sleeper::~Sleeper() {
  for (std::atomic<HANDLE>& event : state_->events) {
    if (HANDLE h = event.load()) ::CloseHandle(h);
  }
  if (state_->ownEvent != nullptr) ::CloseHandle(state_->ownEvent);
}

bool Sleeper::claim(int slot) {
  state_->ownEvent = ::CreateEventW(nullptr, FALSE, FALSE, state_->eventName(slot).c_str());
  if (state_->ownEvent == nullptr) return false;
  // A handle kept from the slot's earlier owner points at that owner's event, which is gone or is
  // this one: either way the name now opens this one.
  state_->slot = slot;
  return true;
}

void Sleeper::sleep(Counts& counts, std::uint32_t ticket, std::chrono::milliseconds timeout) {
  if (unnotified(counts, ticket)) ::WaitForSingleObject(state_->ownEvent, static_cast<DWORD>(timeout.count()));
}

void Sleeper::wakeAll(Words& words) {
  for (int i = 0; i < kSlots; ++i) {
    if (!armedIn(slotWord(words.slots[i]).load(std::memory_order_seq_cst))) continue;
    if (HANDLE event = state_->eventOf(i)) ::SetEvent(event);
  }
}

}  // namespace platform::wakeup
