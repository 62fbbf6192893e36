// How a reader of a protocol queue spends a pass that found nothing. It spins for a few tens of
// microseconds, then yields for a while, and once the queue stayed quiet that long it parks on
// the queue's wake-up, which every writer notifies after publishing. Parking is announced before
// the queue is looked at once more, so a record published meanwhile is never slept through; the
// park is bounded, so that the reader's own timings (heartbeats, silence limits) keep their
// values. Without a wake-up (a proxy that makes none, or polling chosen) it yields, as a polling
// reader always did.
//
// One reader thread owns an object; the wake-up it points to must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"  // platform::MonotonicClock, yieldThread, cpuRelax
#include "platform/shared_wakeup.h"
#include "velto_websocket_proxy/proxy_protocol.h"  // kWakeupSuffix

namespace velto::websocket {

// What the product's readers use (the plugin's reader, the proxy's main loop) and so what the
// test and benchmark clients use too: the parts of one message come back to back, so a short
// spin takes a burst whole, and the thread soon parks rather than yield for long.
struct IdlePolicy {
  std::chrono::microseconds spin{20};
  std::chrono::microseconds yield{50};
};

class QueueIdleWait {
 public:
  explicit QueueIdleWait(platform::SharedWakeup* wakeup, IdlePolicy policy = {}) : wakeup_(wakeup), policy_(policy) {}

  // A pass found work: the next quiet pass starts spinning again.
  void worked() { idling_ = false; }

  // A pass found nothing. `ready()` tells whether the queue holds a record now; the wait lasts
  // at most `max_park_ms` (0: no park, a yield).
  template <class Ready>
  void idle(std::uint32_t max_park_ms, Ready&& ready) {
    if (wakeup_ == nullptr || !*wakeup_) {
      platform::yieldThread();
      return;
    }
    const platform::MonotonicTime now = platform::MonotonicClock::now();
    if (!idling_) {
      idling_ = true;
      quietSince_ = now;
    }
    const auto quiet = now - quietSince_;
    if (quiet < policy_.spin) {
      platform::cpuRelax();
    } else if (quiet < policy_.spin + policy_.yield || max_park_ms == 0) {
      platform::yieldThread();
    } else {
      const std::uint32_t ticket = wakeup_->prepareWait();
      if (ready())
        wakeup_->cancelWait();
      else
        wakeup_->wait(ticket, max_park_ms);
    }
  }

 private:
  platform::SharedWakeup* wakeup_;
  IdlePolicy policy_;
  bool idling_ = false;
  platform::MonotonicTime quietSince_{};
};

// The wake-up beside the queue called `queueName`, or an invalid handle when there is none.
inline platform::SharedWakeup openQueueWakeup(const std::string& queueName) {
  int error = 0;
  return platform::SharedWakeup::openExisting(queueName + kWakeupSuffix, error);
}

}  // namespace velto::websocket
