#include "platform/interrupt.h"

#include <atomic>
#include <csignal>
#include <mutex>

namespace platform {

namespace {

// The handler may only touch lock-free atomics.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onInterrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

}  // namespace

void watchInterrupts() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarting keeps the rest of the program unaware of the signal; it is seen by polling.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

bool interruptRequested() { return interrupted.load(std::memory_order_relaxed); }

void clearInterrupt() { interrupted.store(false, std::memory_order_relaxed); }

}  // namespace platform
