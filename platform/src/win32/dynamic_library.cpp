#include "platform/dynamic_library.h"

#include <windows.h>

#include "wide_text.h"

namespace platform {

DynamicLibrary DynamicLibrary::load(const std::string& path, std::string& error) {
  error.clear();
  std::wstring widePath = win32::widen(path);
  // The loader's path rules want backslashes.
  for (wchar_t& c : widePath) c = c == L'/' ? L'\\' : c;
  const bool hasDirectory = widePath.find(L'\\') != std::wstring::npos;
  // A library given with its folder finds the DLLs it needs in that folder first, as a host's
  // plugin does; no message box asks the user about a library that cannot be loaded.
  const UINT previousMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  DynamicLibrary library;
  library.handle_ = ::LoadLibraryExW(widePath.c_str(), nullptr, hasDirectory ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  const DWORD failure = ::GetLastError();
  ::SetErrorMode(previousMode);
  if (library.handle_ == nullptr) error = path + ": " + win32::systemErrorText(failure);
  return library;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynamicLibrary::unload() {
  if (handle_ == nullptr) return;
  ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace platform
