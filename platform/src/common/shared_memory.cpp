// What SharedMemory and SharedMemoryView do the same on every system: handing a handle or a
// view from one object to another, and forgetting a closed handle's name. Opening, releasing and
// mapping are the system's, in src/<system>/shared_memory.cpp.
#include "platform/shared_memory.h"

#include <utility>

namespace platform {

SharedMemory::~SharedMemory() { close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : impl_(std::exchange(other.impl_, nullptr)),
      name_(std::exchange(other.name_, {})),
      existed_(std::exchange(other.existed_, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::exchange(other.impl_, nullptr);
    name_ = std::exchange(other.name_, {});
    existed_ = std::exchange(other.existed_, false);
  }
  return *this;
}

void SharedMemory::close() {
  if (impl_ == nullptr) return;
  release();
  impl_ = nullptr;
  name_.clear();
  existed_ = false;
}

SharedMemoryView::~SharedMemoryView() { unmap(); }

SharedMemoryView::SharedMemoryView(SharedMemoryView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SharedMemoryView& SharedMemoryView::operator=(SharedMemoryView&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

}  // namespace platform
