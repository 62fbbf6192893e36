// The bound on the proxy's log file: a line that would take the file past it first moves the
// file to WebsocketProxy.log.1 and starts a new one; no line is lost or cut at the switch.
#include "proxy_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/numbered_lines.h"
#include "tests/support/temp_folder.h"

namespace velto::websocket {
namespace {

namespace fs = std::filesystem;
using kavory::testing::linesOf;

// Small enough that a short burst of lines forces a switch.
constexpr std::uintmax_t kBound = 4096;

class ProxyLogFileTest : public ::testing::Test {
 protected:
  // Sets the level to 0, the value "off" selects on the command line, so that one test's level
  // does not carry over into the next.
  void TearDown() override { installProxyLog(0); }

  // Reads bytes unchanged, so contents compare exactly with file sizes. A file that cannot be
  // opened reads as empty.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the whole file; the temporary stream closes at the end of the statement, so the text
  // is on disk before a log opens it.
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // Declared before the paths, whose initializers call it.
  kavory::testing::TempFolder dir_{"proxy_log"};
  const std::string log_ = dir_.file("WebsocketProxy.log"), aside_ = log_ + ".1";
};

// The line goes in as an argument to "%s", so a percent sign in it could not be taken for a
// format.
void writeNumberedLines(int threads, int count) {
  kavory::testing::writeNumberedLines(threads, count, [](const char* line) { proxyLog("%s", line); });
}

TEST_F(ProxyLogFileTest, TwoThreadsWritingPastTheBoundLoseNoLineAndCutNone) {
  constexpr int kThreads = 2, kCount = 300;  // about 30 KB: several switches
  {
    // The inner scope ends the log file's life before the files are read back.
    ProxyLogFile file({log_}, kBound);
    ASSERT_TRUE(file.isOpen());
    installProxyLog(kLogUser);
    writeNumberedLines(kThreads, kCount);
  }
  const std::string older = read(aside_), newer = read(log_);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  EXPECT_LE(fs::file_size(log_), kBound);
  EXPECT_LE(fs::file_size(aside_), kBound);

  // Includes the newline. With lines of 50 bytes, say, the file set aside must hold more than 4046
  // bytes: anything less would have had room for one more line.
  const std::uintmax_t lineLength = newer.find('\n') + 1;
  EXPECT_GT(fs::file_size(aside_), kBound - lineLength) << "the file moves aside only when the next line does not fit";
  // The older file comes first to keep the order of writing. Two files within the bound hold only
  // the tail of the 30 KB, so the earliest lines are no longer there to check.
  kavory::testing::expectNumberedLinesWhole(linesOf(older + newer), R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{4}\] U: )",
                                            kThreads, kCount);
}

TEST_F(ProxyLogFileTest, WhatAnEarlierRunLeftIsContinuedOrMovedAside) {
  struct Case {
    std::uintmax_t earlierSize;
    bool movedAside;  // at the first line
  };
  // 4086 bytes leave room for 10 more, less than the message alone, so the file moves. One already
  // five times the bound moves whole, without being cut to size.
  const Case cases[] = {{0, false}, {1000, false}, {kBound - 10, true}, {5 * kBound, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlierSize);
    const std::string earlier(c.earlierSize, 'e');
    write(log_, earlier);
    // A marker: it survives only if nothing was moved over it.
    write(aside_, "stale\n");
    {
      ProxyLogFile file({log_}, kBound);
      installProxyLog(kLogUser);
      proxyLog("first line of this run\n");
    }
    const std::string newer = read(log_);
    if (c.movedAside) {
      EXPECT_EQ(read(aside_), earlier);
      // A switch that succeeds adds no line of its own to the new file.
      EXPECT_EQ(linesOf(newer).size(), 1u);
    } else {
      EXPECT_EQ(read(aside_), "stale\n");
      EXPECT_EQ(newer.substr(0, earlier.size()), earlier);
    }
    EXPECT_NE(newer.find("first line of this run"), std::string::npos);
    fs::remove(log_);
    fs::remove(aside_);
  }
}

TEST_F(ProxyLogFileTest, AFileThatCannotMoveAsideStartsOverWithANote) {
  fs::create_directories(aside_ + "/in_the_way");  // rename cannot replace a non-empty folder
  {
    ProxyLogFile file({log_}, kBound);
    installProxyLog(kLogUser);
    writeNumberedLines(1, 100);
  }
  EXPECT_LE(fs::file_size(log_), kBound);
  const std::vector<std::string> lines = linesOf(read(log_));
  ASSERT_GE(lines.size(), 2u);
  // The reason in parentheses comes from the system, so only the text around it is compared.
  EXPECT_NE(lines[0].find("] W: Could not move the log to " + aside_ + " ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("); its earlier lines are gone"), std::string::npos) << lines[0];
  // Numbering starts at 0, so this is the last of the 100 lines: logging went on after the failed
  // move.
  EXPECT_NE(lines.back().find("t0 line 000099 "), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace velto::websocket
