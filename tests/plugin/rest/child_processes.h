// Runs a test body in several real processes at once: forked children that start together
// behind a barrier in shared memory and hand their results back through a pipe each.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/shared_memory.h"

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

  std::vector<pid_t> pids;
  std::vector<int> readEnds;
  for (int i = 0; i < count; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::function<void()> startTogether = [&] {
        ready->fetch_add(1);
        while (ready->load() < count) {
        }
      };
      std::string out;
      body(i, out, startTogether);
      for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) ::_exit(2);
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    pids.push_back(pid);
    readEnds.push_back(fds[0]);
  }

  std::vector<ChildResult> results(count);
  for (int i = 0; i < count; ++i) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnds[i], buffer, sizeof buffer)) > 0;) results[i].output.append(buffer, n);
    ::close(readEnds[i]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    results[i].exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return results;
}

}  // namespace kavory::testing
