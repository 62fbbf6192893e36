/*
 * Creates or opens the named shared memory, maps it, and points pid_ into the mapping, through
 * which the header's atomic accesses to the pid go.
 */
#include "owner_object.h"

#include <stdexcept>
#include <string>

#include "velto_websocket_proxy/proxy_protocol.h"

namespace velto::websocket {

namespace {

[[noreturn]] void fail(int error) { throw std::runtime_error("Failed to create shm. err=" + std::to_string(error)); }

}  // namespace

OwnerObject::OwnerObject(std::uint32_t own_pid) {
  int error = 0;
  handle_ = platform::SharedMemory::createOrOpen(kShmOwnerName, kShmOwnerSize, error);
  if (!handle_) fail(error);
  created_ = !handle_.existed();
  view_ = handle_.map(kShmOwnerSize, error);
  if (!view_) fail(error);
  pid_ = static_cast<std::uint32_t*>(view_.data());
  // Pairs with the acquire in load(); a pid found in an existing object stays until
  // compareExchange() replaces it.
  if (created_) pid().store(own_pid, std::memory_order_release);
}

OwnerObject::~OwnerObject() {
  if (view_ && created_) pid().store(0, std::memory_order_release);
}

}  // namespace velto::websocket
