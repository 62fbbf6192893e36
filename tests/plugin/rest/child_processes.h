// Runs a test body in several real processes at once: forked copies of the test program that
// start together behind a barrier in shared memory and hand their results back on their
// standard output.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shared_memory.h"
#include "tests/support/child_process.h"

namespace kavory::testing {

struct ChildResult {
  int exitCode = -1;
  std::string output;
};

// `body(index, out, startTogether)` runs in child `index` and calls startTogether() once it is
// ready to contend (opening shared blocks takes long enough to stagger the children otherwise);
// what it appends to `out` comes back in order.
inline std::vector<ChildResult> runChildren(
    const std::string& barrierName, int count,
    const std::function<void(int, std::string&, const std::function<void()>&)>& body) {
  int error = 0;
  platform::SharedMemory barrierBlock = platform::SharedMemory::createOrOpen(barrierName, 64, error);
  EXPECT_TRUE(barrierBlock.valid()) << error;
  platform::SharedMemoryView barrierView = barrierBlock.map(64, error);
  auto* ready = static_cast<std::atomic<int>*>(barrierView.data());

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<ChildProcess>(
        [&, i] {
          const std::function<void()> startTogether = [&] {
            ready->fetch_add(1);
            while (ready->load() < count) {
            }
          };
          std::string out;
          body(i, out, startTogether);
          return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 2;
        },
        ChildOptions{.streams = Streams::capture}));
    EXPECT_TRUE(children.back()->started()) << "fork";
  }

  std::vector<ChildResult> results(count);
  for (int i = 0; i < count; ++i) {
    results[i].exitCode = children[i]->wait(std::chrono::minutes(2));
    results[i].output = children[i]->output();
  }
  return results;
}

}  // namespace kavory::testing
