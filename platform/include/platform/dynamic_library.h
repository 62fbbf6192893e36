// Loading a shared library and finding its exports (what a host does with a plugin).
#pragma once

#include <string>

namespace platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // An invalid library on failure, with the system's reason in `error`.
  static DynamicLibrary load(const std::string& path, std::string& error);

  bool valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // Null when the library does not export `name`.
  void* symbol(const char* name) const;
  // Unloads now (the destructor does the same).
  void unload();

 private:
  void* handle_ = nullptr;
};

}  // namespace platform
