// The second process of the wake-up tests, on Linux and on Windows. One command per line on
// standard input, one reply line each:
//   wait NAME MS   announces itself on the wake-up NAME, replies "announced", then sleeps at most
//                  MS milliseconds and replies "woken" or "timeout" (by the wake-up's counter:
//                  whether a notification came since the announcement)
//   notify NAME    notifies the wake-up NAME, replies "notified"
// "missing" when NAME cannot be opened.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/shared_wakeup.h"

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, name;
    unsigned timeout = 0;
    words >> command >> name >> timeout;
    int error = 0;
    platform::SharedWakeup wakeup = platform::SharedWakeup::openExisting(name, error);
    if (!wakeup) {
      std::cout << "missing" << std::endl;
      continue;
    }
    if (command == "wait") {
      const std::uint32_t ticket = wakeup.prepareWait();
      std::cout << "announced" << std::endl;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      bool woken = false;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wakeup.wait(ticket, static_cast<std::uint32_t>(std::max<long long>(0, left.count())));
        // Announcing again reads the counter, which moved only if a notification came; a
        // spurious return sleeps again, still announced.
        woken = wakeup.prepareWait() != ticket;
        if (woken || std::chrono::steady_clock::now() >= deadline) break;
      }
      wakeup.cancelWait();
      std::cout << (woken ? "woken" : "timeout") << std::endl;
    } else if (command == "notify") {
      wakeup.notifyAll();
      std::cout << "notified" << std::endl;
    }
  }
  return 0;
}
