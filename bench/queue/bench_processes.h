// What every transport's measurement needs around it: processes pinned on cores, memory
// that the processes share for control and results, one clock, and percentiles.
#pragma once

#include <sched.h>     // sched_setaffinity
#include <sys/mman.h>  // mmap of the shared control block
#include <sys/wait.h>  // waitpid
#include <time.h>      // clock_gettime
#include <unistd.h>    // fork, _exit

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace bench {

inline constexpr int kMaxReaders = 4;
inline constexpr std::size_t kMaxSamples = 200000;

// Nanoseconds of the monotonic clock, which every core reads alike.
inline std::int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline void cpuRelax() { __builtin_ia32_pause(); }

inline void pinTo(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Control and results shared by the writer and its reader processes; each counter on a
// line of its own so that the measurement does not measure false sharing.
struct Shared {
  alignas(64) std::atomic<std::uint64_t> created{0};
  alignas(64) std::atomic<std::uint64_t> readersReady{0};
  alignas(64) std::atomic<std::uint64_t> ack{0};
  struct alignas(64) Reader {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::int64_t> doneNs{0};
    std::atomic<std::uint64_t> errors{0};
  } readers[kMaxReaders];
  alignas(64) std::atomic<std::uint64_t> ball{0};
  alignas(64) std::atomic<std::uint64_t> stampLine{0};
  alignas(64) std::atomic<std::uint64_t> stampEcho{0};
  alignas(64) std::int64_t latencyNs[kMaxSamples];
  alignas(64) std::int64_t pingPongNs[kMaxSamples];
  alignas(64) std::int64_t bareLineNs[kMaxSamples];
};

inline Shared* mapShared() {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return new (memory) Shared;
}

inline void unmapShared(Shared* shared) {
  shared->~Shared();
  munmap(shared, sizeof(Shared));
}

// Runs `reader(i)` in a child process pinned on `cores[i + 1]` for each reader, and
// `writer()` here, pinned on `cores[0]`; returns once every child has ended.
inline void runPinned(const std::vector<int>& cores, int readers, const std::function<void()>& writer,
                      const std::function<void(int)>& reader) {
  std::vector<pid_t> children;
  for (int i = 0; i < readers; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      pinTo(cores[1 + i]);
      reader(i);
      _exit(0);  // nothing of the parent's state is the child's to clean up
    }
    children.push_back(pid);
  }
  pinTo(cores[0]);
  writer();
  for (pid_t child : children) waitpid(child, nullptr, 0);
}

inline std::int64_t percentile(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

}  // namespace bench
