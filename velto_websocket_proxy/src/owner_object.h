// The 4-byte shared object "VeltoWebsocketProxy_shm_owner": the process id of the proxy that
// serves the machine, 0 for none. Every proxy that starts opens it; only one keeps serving.
//
// The pid is read and written atomically by proxies in any process.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/shared_memory.h"

namespace velto::websocket {

class OwnerObject {
 public:
  // Creates the object holding `own_pid`, or opens the existing one and leaves its pid as
  // found. Throws std::runtime_error "Failed to create shm. err=" + the system error number
  // when it can be neither created nor mapped.
  explicit OwnerObject(std::uint32_t own_pid);
  // Clears the pid when this process created the object; a proxy that took the object over
  // leaves its pid in place.
  ~OwnerObject();
  OwnerObject(const OwnerObject&) = delete;
  OwnerObject& operator=(const OwnerObject&) = delete;

  // Whether this process created the object (nobody held it before).
  bool created() const { return created_; }
  std::uint32_t load() const { return pid().load(std::memory_order_acquire); }
  // Replaces `expected` by `desired`; on failure `expected` holds the current pid.
  bool compareExchange(std::uint32_t& expected, std::uint32_t desired) {
    return pid().compare_exchange_strong(expected, desired, std::memory_order_release, std::memory_order_relaxed);
  }

 private:
  std::atomic_ref<std::uint32_t> pid() const { return std::atomic_ref<std::uint32_t>(*pid_); }

  platform::SharedMemory handle_;
  platform::SharedMemoryView view_;
  bool created_ = false;
  std::uint32_t* pid_ = nullptr;
};

}  // namespace velto::websocket
