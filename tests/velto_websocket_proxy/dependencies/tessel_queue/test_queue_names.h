// Shared-memory names that no other test run on the machine uses at the same time.
#pragma once

#include <atomic>
#include <string>

#include "platform/process.h"

namespace tessel::testing {

inline std::string uniqueQueueName(const std::string& purpose) {
  static std::atomic<int> counter{0};
  return "tessel_test_" + purpose + "_" + std::to_string(platform::currentProcessId()) + "_" +
         std::to_string(counter++);
}

}  // namespace tessel::testing
