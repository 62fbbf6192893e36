// Runs a test inside a fresh temporary folder, as a host's working directory with a Log/ folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/numbered_lines.h"

namespace kavory::testing {

class HostDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    // The six X are overwritten in place, so dir_ can be taken from the pattern only afterwards.
    char pattern[] = "/tmp/kavory_hostdir_XXXXXX";
#if defined(_WIN32)  // no mkdtemp: a unique name, then the folder
    ASSERT_EQ(_mktemp_s(pattern, sizeof pattern), 0);
    ASSERT_TRUE(std::filesystem::create_directory(pattern));
#else
    ASSERT_NE(mkdtemp(pattern), nullptr);
#endif
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "Log");
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Comes first, because some systems refuse to delete the current folder.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::filesystem::path> logFiles() const {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(dir_ / "Log"))
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "Log")) files.push_back(e.path());
    // Directory order is unspecified. Sorted, a log comes before its older part ending in .1, as
    // the log tests expect.
    std::sort(files.begin(), files.end());
    return files;
  }

  static std::vector<std::string> lines(const std::filesystem::path& file) { return linesOfFile(file); }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

}  // namespace kavory::testing
