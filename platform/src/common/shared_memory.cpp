// What SharedMemory and SharedMemoryView do the same on every system: handing a handle or a
// view from one object to another. Opening, closing and mapping are the system's, in
// src/<system>/shared_memory.cpp.
#include "platform/shared_memory.h"

namespace platform {

SharedMemory::~SharedMemory() { close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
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
