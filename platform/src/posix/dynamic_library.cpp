#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

DynamicLibrary DynamicLibrary::load(const std::string& path, std::string& error) {
  error.clear();
  ::dlerror();  // forget an older failure so that the text below is this one's
  DynamicLibrary library;
  // Resolving everything now makes a missing symbol a load error, not a crash at first call;
  // local binding keeps a plugin's symbols from resolving another plugin's.
  library.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle_ == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : "cannot load " + path;
  }
  return library;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

void DynamicLibrary::unload() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace platform
