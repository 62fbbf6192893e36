// The machine-wide blocks of the REST layer (the order counter's, the throttler's): one named
// shared memory object and its mapping, opened or created together.
#pragma once

#include <cstddef>
#include <string>

#include "platform/shared_memory.h"
#include "plugin/rest/response.h"

namespace kavory {

struct SharedBlock {
  platform::SharedMemory memory;
  platform::SharedMemoryView view;

  // Opens or creates `name` with `size` bytes and maps them; false when either fails, with
  // `failure` "Failed to create shm. err=" + the system error number.
  bool open(const std::string& name, std::size_t size, Status& failure);
};

}  // namespace kavory
