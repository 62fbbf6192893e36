// File names and program arguments as UTF-8 text on every system. Windows hands a program its
// arguments, and opens a file by a narrow name, in the ANSI code page, in which most of the
// world's names cannot be written (a host folder under C:\Users\Иван, say); its wide forms take
// every name. Elsewhere the text passes as it is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The path that UTF-8 `text` names; streams and std::filesystem open it by its wide form on
// Windows. Text that is no UTF-8 (a name typed in the console's code page, say) is taken as
// the system reads narrow names, rather than refused with an exception.
inline std::filesystem::path pathFromUtf8(const std::string& text) {
  try {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  } catch (const std::filesystem::filesystem_error&) {
    return std::filesystem::path(text);
  }
}

inline std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The program's arguments after its name, in UTF-8: on Windows read from the system's wide
// command line, elsewhere argv's as they are.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace platform
