// What each system supplies to SharedWakeup (platform/shared_wakeup.h): the name of the shared
// object that holds the words, how an announced waiter sleeps, and how a notifier wakes the armed
// slots. The announcement, the re-check, the counts and the slots are the same everywhere
// (wakeup_counts.h, shared_wakeup.cpp); src/<system>/shared_wakeup.cpp defines this.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/wakeup_counts.h"

namespace platform::wakeup {

// The name of the shared object of the wake-up called `name`.
std::string objectName(const std::string& name);

// The system's side of one handle. Its waiter's calls come from one thread at a time; wakeAll()
// from any thread at once.
class Sleeper {
 public:
  explicit Sleeper(const std::string& objectName);
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // The handle's waiter took `slot`: makes what it sleeps on; false when the system cannot.
  bool claim(int slot);
  // Sleeps until a notification has moved `counts` past `ticket`, `timeout`, or a spurious return.
  void sleep(Counts& counts, std::uint32_t ticket, std::chrono::milliseconds timeout);
  // Wakes every waiter whose slot in `words` is armed.
  void wakeAll(Words& words);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::wakeup
