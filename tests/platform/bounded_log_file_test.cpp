// The bounded log file on every system: the move aside at the bound, the refusal to open another
// writer's file, and the emptied file with its warning when the move is not possible. (What an
// earlier run left is continued or moved aside: the proxy's log file tests, which open it so.)
#include "platform/bounded_log_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kBound = 1000;

class BoundedLogFileTest : public ::testing::Test {
 protected:
  // The text as the test writes it, with CR LF read back as LF.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  kavory::testing::TempFolder dir_{"bounded_log"};
  const std::string path_ = dir_.file("Test.log"), aside_ = path_ + ".1";
};

BoundedLogFile makeFile() {
  return BoundedLogFile(kBound, [] { return std::string("W: "); });
}

TEST_F(BoundedLogFileTest, AtTheBoundTheFileMovesAsideAndEveryLineStaysWholeAndInOrder) {
  std::string all;
  {
    BoundedLogFile file = makeFile();
    ASSERT_TRUE(file.open(path_, BoundedLogFile::Mode::kCreateNew));
    for (int i = 0; i < 60; ++i) {  // about 2.5 bounds: two moves
      const std::string text = "line " + std::to_string(i) + " " + std::string(30, 'x') + "\n";
      ASSERT_TRUE(file.write("H: ", text));
      all += "H: " + text;
    }
  }
  const std::string older = read(aside_), newer = read(path_);
  EXPECT_LE(fs::file_size(path_), kBound);
  EXPECT_LE(fs::file_size(aside_), kBound);
  EXPECT_GT(fs::file_size(aside_), kBound - 50) << "moved aside only when the next line did not fit";
  // What the first move put aside was replaced by the second's: the two files end the text.
  ASSERT_LE(older.size() + newer.size(), all.size());
  EXPECT_EQ(older + newer, all.substr(all.size() - older.size() - newer.size()));
  EXPECT_EQ(older.rfind("H: line ", 0), 0u) << "the older file starts with a whole line";
}

TEST_F(BoundedLogFileTest, ANewFileIsNeverOpenedOverAnExistingOne) {
  write(path_, "another writer's\n");
  BoundedLogFile file = makeFile();
  errno = 0;
  EXPECT_FALSE(file.open(path_, BoundedLogFile::Mode::kCreateNew));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.write("H: ", "lost\n"));
  EXPECT_EQ(read(path_), "another writer's\n");
}

TEST_F(BoundedLogFileTest, AFileThatCannotMoveAsideIsEmptiedAndStartsWithAWarning) {
  fs::create_directories(aside_ + "/in_the_way");  // a file cannot replace a folder that holds something
  BoundedLogFile file = makeFile();
  ASSERT_TRUE(file.open(path_, BoundedLogFile::Mode::kCreateNew));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(file.write("H: ", "line " + std::string(40, 'x') + "\n"));
  ASSERT_TRUE(file.write("H: ", "last\n"));
  file.close();
  EXPECT_LE(fs::file_size(path_), kBound);
  const std::string text = read(path_);
  EXPECT_EQ(text.rfind("W: Could not move the log to " + aside_ + " (", 0), 0u) << text;
  EXPECT_NE(text.find("); its earlier lines are gone\nH: line "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 8), "H: last\n");
}

}  // namespace
}  // namespace platform
