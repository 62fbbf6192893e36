#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace platform {

namespace {

// The system runs console handlers on a thread of its own; the flag is all they touch.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupted.store(true, std::memory_order_relaxed);
      return TRUE;  // handled: the process goes on and sees the flag when it polls
    default:
      return FALSE;  // closing the console, logoff, shutdown: the system's default ends the process
  }
}

}  // namespace

void watchInterrupts() {
  static std::once_flag installed;
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

bool interruptRequested() { return interrupted.load(std::memory_order_relaxed); }

void clearInterrupt() { interrupted.store(false, std::memory_order_relaxed); }

}  // namespace platform
