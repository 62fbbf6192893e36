// A folder of the test's own below the system's temporary folder: made empty when the object is
// made, removed with everything in it when the object goes. Its name carries `prefix`, the
// process id and a count, so that test programs running at once never share one.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.h"

namespace kavory::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "_" + std::to_string(platform::currentProcessId()) + "_" + std::to_string(++serial));
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kavory::testing
