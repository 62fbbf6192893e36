/*
 * Opens or creates a named block and maps it only if that worked, so the first failure's number is
 * reported.
 */
#include "plugin/rest/shared_block.h"

namespace kavory {

bool SharedBlock::open(const std::string& name, std::size_t size, Status& failure) {
  int error = 0;
  memory = platform::SharedMemory::createOrOpen(name, size, error);
  if (memory) view = memory.map(size, error);
  if (view) return true;
  failure = {1, "Failed to create shm. err=" + std::to_string(error)};
  return false;
}

}  // namespace kavory
