// SharedWakeup's sleep and wake on Linux: a futex on the notification count, the first word of
// the shared object. The futex calls are the shared (not process-private) ones, since the word is
// mapped at different addresses in different processes. One wake reaches every sleeper at once:
// the slots serve only to count out the waiters of dead processes.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "common/wakeup_sleeper.h"

namespace platform::wakeup {

namespace {

long futex(std::uint32_t* address, int operation, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, operation, value, timeout, nullptr, 0);
}

}  // namespace

// The object carries the slots since they were added; its own name keeps it apart from the
// 64-byte object of earlier builds, which a process of this build could not map.
std::string objectName(const std::string& name) { return name + "_slots"; }

struct Sleeper::State {};  // the futex needs nothing beyond the shared words

Sleeper::Sleeper(const std::string&) {}
Sleeper::~Sleeper() = default;

bool Sleeper::claim(int) { return true; }

void Sleeper::sleep(Counts& counts, std::uint32_t ticket, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  // The kernel compares the word with the ticket and sleeps in one step: a notification that
  // came in between makes it return at once (EAGAIN).
  futex(&counts.notifications, FUTEX_WAIT, ticket, &wait);
}

void Sleeper::wakeAll(Words& words) { futex(&words.counts.notifications, FUTEX_WAKE, INT_MAX, nullptr); }

}  // namespace platform::wakeup
