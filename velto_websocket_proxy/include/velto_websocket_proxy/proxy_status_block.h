// The proxy's status object "VeltoWebsocketProxy_status": a small named block of its own,
// beside the queues, through which
// - anyone on the machine asks the running proxy for its status line and reads it
//   (`velto_websocket_proxy --status`), and
// - every registered plugin instance shows how far it has read the broadcast queue, so that
//   the proxy can tell how far its slowest client lags behind.
// The queues and their records are not touched by any of this.
//
// Layout (little-endian, byte offsets; all words accessed atomically):
//   0      4 bytes   pid of the proxy that serves the block (0 while none)
//   8      8 bytes   `requested`: asks counted by the askers
//   16     8 bytes   `answered`: the ask that the current line answers
//   24     8 bytes   `line_version`: odd while the proxy rewrites the line
//   32     4 bytes   line length
//   64     64 bytes x 64  reader slots: pid (0: free) at +0, broadcast read index at +8
//   4160   16 384 bytes  the line (no terminator)
//
// Threading: any thread of any process; the line has one writer (the proxy's main thread) and
// is read with a version check, so a reader never returns a half-written line.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"

namespace velto::websocket {

inline constexpr char kStatusBlockName[] = "VeltoWebsocketProxy_status";
inline constexpr std::uint32_t kStatusReaderSlots = 64;
inline constexpr std::uint32_t kStatusLineCapacity = 16384;

struct StatusReaderSlot {
  std::uint32_t pid;
  std::uint32_t unused;
  std::uint64_t read_index;
  unsigned char padding[48];  // one cache line per reader: each writes its own
};

struct StatusBlockLayout {
  std::uint32_t proxy_pid;
  std::uint32_t unused0;
  std::uint64_t requested;
  std::uint64_t answered;
  std::uint64_t line_version;
  std::uint32_t line_length;
  unsigned char unused1[28];
  StatusReaderSlot slots[kStatusReaderSlots];
  char line[kStatusLineCapacity];
};
static_assert(sizeof(StatusReaderSlot) == 64);
static_assert(offsetof(StatusBlockLayout, slots) == 64 && offsetof(StatusBlockLayout, line) == 4160);

class StatusBlock {
 public:
  // The proxy's: creates the block, or attaches to the one that clients still hold.
  static std::optional<StatusBlock> create(const std::string& name, int& error) {
    return attach(platform::SharedMemory::createOrOpen(name, sizeof(StatusBlockLayout), error), error);
  }
  // Everyone else's: the block of a proxy that made one; none when no proxy did.
  static std::optional<StatusBlock> open(const std::string& name, int& error) {
    return attach(platform::SharedMemory::openExisting(name, error), error);
  }

  std::uint32_t proxyPid() const { return load(block()->proxy_pid); }
  void setProxyPid(std::uint32_t pid) { store(block()->proxy_pid, pid); }

  // ---- Asking for a line (any process) ----
  // Counts one more ask; the line answers it once answered() reaches the number returned.
  std::uint64_t ask() { return ref(block()->requested).fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t answered() const { return load(block()->answered); }
  // The current line; empty while the proxy keeps rewriting it.
  std::string readLine() const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::uint64_t before = load(block()->line_version);
      if (before % 2 != 0) continue;
      const std::uint32_t length = std::min(load(block()->line_length), kStatusLineCapacity);
      std::string line(length, '\0');
      for (std::uint32_t i = 0; i < length; ++i)
        line[i] = std::atomic_ref<char>(block()->line[i]).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (ref(block()->line_version).load(std::memory_order_relaxed) == before) return line;
    }
    return {};
  }

  // ---- Answering (the proxy's main thread) ----
  // The newest ask not answered yet; 0 when there is none.
  std::uint64_t pendingAsk() const {
    const std::uint64_t asked = load(block()->requested);
    return asked != answered() ? asked : 0;
  }
  // Replaces the line (cut to the capacity) and marks asks up to `ask` answered.
  void writeLine(std::string_view line, std::uint64_t ask) {
    const std::uint64_t version = load(block()->line_version);
    ref(block()->line_version).store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(line.size(), kStatusLineCapacity));
    for (std::uint32_t i = 0; i < length; ++i)
      std::atomic_ref<char>(block()->line[i]).store(line[i], std::memory_order_relaxed);
    store(block()->line_length, length);
    ref(block()->line_version).store(version + 2, std::memory_order_release);
    if (ask != 0) store(block()->answered, ask);
  }

  // ---- Reader slots ----
  // A plugin instance's slot (its own one when it holds one already); -1 when all are taken.
  int claimSlot(std::uint32_t pid) {
    for (std::uint32_t i = 0; i < kStatusReaderSlots; ++i)
      if (load(block()->slots[i].pid) == pid) return static_cast<int>(i);
    for (std::uint32_t i = 0; i < kStatusReaderSlots; ++i) {
      std::uint32_t free = 0;
      if (ref(block()->slots[i].pid).compare_exchange_strong(free, pid, std::memory_order_acq_rel)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void noteReadIndex(int slot, std::uint64_t read_index) {
    ref(block()->slots[slot].read_index).store(read_index, std::memory_order_relaxed);
  }
  // Frees every slot of `pid`: the instance itself when it leaves, the proxy when it drops it.
  void releaseSlotsOf(std::uint32_t pid) {
    for (StatusReaderSlot& slot : block()->slots) {
      std::uint32_t held = pid;
      ref(slot.pid).compare_exchange_strong(held, 0, std::memory_order_acq_rel);
    }
  }
  // How far `pid` has read; none when it holds no slot.
  std::optional<std::uint64_t> readIndexOf(std::uint32_t pid) const {
    for (const StatusReaderSlot& slot : block()->slots)
      if (load(slot.pid) == pid) return ref(slot.read_index).load(std::memory_order_relaxed);
    return std::nullopt;
  }

 private:
  static std::optional<StatusBlock> attach(platform::SharedMemory shm, int& error) {
    if (!shm) return std::nullopt;
    platform::SharedMemoryView view = shm.map(sizeof(StatusBlockLayout), error);
    if (!view) return std::nullopt;
    StatusBlock status;
    status.shm_ = std::move(shm);
    status.view_ = std::move(view);
    return status;
  }
  StatusBlock() = default;

  StatusBlockLayout* block() const { return static_cast<StatusBlockLayout*>(view_.data()); }
  template <class T>
  static std::atomic_ref<T> ref(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word));
  }
  template <class T>
  static T load(const T& word) {
    return ref(word).load(std::memory_order_acquire);
  }
  template <class T>
  static void store(T& word, T value) {
    ref(word).store(value, std::memory_order_release);
  }

  platform::SharedMemory shm_;
  platform::SharedMemoryView view_;
};

}  // namespace velto::websocket
