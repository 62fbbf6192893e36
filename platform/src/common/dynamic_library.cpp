// What DynamicLibrary does the same on every system: handing the loaded library from one object
// to another. Loading, finding a symbol and unloading are the system's, in
// src/<system>/dynamic_library.cpp.
#include "platform/dynamic_library.h"

namespace platform {

DynamicLibrary::~DynamicLibrary() { unload(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    unload();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

}  // namespace platform
