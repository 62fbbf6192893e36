/*
 * Splits the process's wide command line again, because a narrow argv can lose characters outside
 * the ANSI code page.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/utf8_paths.h"
#include "wide_text.h"

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // argv serves only when the split fails.
  if (wide == nullptr) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace platform
