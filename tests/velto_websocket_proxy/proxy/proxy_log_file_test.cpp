// The bound on the proxy's log file: a line that would take the file past it first moves the
// file to WebsocketProxy.log.1 and starts a new one; no line is lost or cut at the switch.
#include "proxy_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace velto::websocket {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kBound = 4096;

class ProxyLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("proxy_log_" + std::to_string(platform::currentProcessId()) + "_" + std::to_string(++serial));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
    log_ = (dir_ / "WebsocketProxy.log").string();
    aside_ = log_ + ".1";
  }
  void TearDown() override {
    installProxyLog(0);
    fs::remove_all(dir_);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows writes CR LF
      lines.push_back(line);
    }
    return lines;
  }

  fs::path dir_;
  std::string log_, aside_;
};

const std::string kFiller(60, 'x');

// "t<thread> line <number> xxx...", each line the same length.
void writeNumberedLines(int threads, int count) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t, count] {
      for (int i = 0; i < count; ++i) proxyLog("t%d line %06d %s\n", t, i, kFiller.c_str());
    });
  }
  for (std::thread& writer : writers) writer.join();
}

TEST_F(ProxyLogFileTest, TwoThreadsWritingPastTheBoundLoseNoLineAndCutNone) {
  constexpr int kThreads = 2, kCount = 300;  // about 30 KB: several switches
  {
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

  static const std::regex whole(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{4}\] U: t(\d) line (\d{6}) x{60})");
  const std::uintmax_t lineLength = newer.find('\n') + 1;
  EXPECT_GT(fs::file_size(aside_), kBound - lineLength) << "the file moves aside only when the next line does not fit";

  // The older file, then the newer one: the lines of each thread that still has some there
  // follow each other without a gap up to its last one; the thread that wrote last has some.
  std::vector<int> next(kThreads, -1);
  for (const std::string& line : linesOf(older + newer)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << "cut or mixed: " << line;
    const int thread = std::stoi(match[1]), number = std::stoi(match[2]);
    if (next[thread] >= 0) {
      EXPECT_EQ(number, next[thread]) << line;
    }
    next[thread] = number + 1;
  }
  int present = 0;
  for (int t = 0; t < kThreads; ++t) {
    if (next[t] < 0) continue;
    ++present;
    EXPECT_EQ(next[t], kCount) << "thread " << t;
  }
  EXPECT_GT(present, 0);
}

TEST_F(ProxyLogFileTest, WhatAnEarlierRunLeftIsContinuedOrMovedAside) {
  struct Case {
    std::uintmax_t earlierSize;
    bool movedAside;  // at the first line
  };
  const Case cases[] = {{0, false}, {1000, false}, {kBound - 10, true}, {5 * kBound, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlierSize);
    const std::string earlier(c.earlierSize, 'e');
    write(log_, earlier);
    write(aside_, "stale\n");
    {
      ProxyLogFile file({log_}, kBound);
      installProxyLog(kLogUser);
      proxyLog("first line of this run\n");
    }
    const std::string newer = read(log_);
    if (c.movedAside) {
      EXPECT_EQ(read(aside_), earlier);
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
  EXPECT_NE(lines[0].find("] W: Could not move the log to " + aside_ + " ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("); its earlier lines are gone"), std::string::npos) << lines[0];
  EXPECT_NE(lines.back().find("t0 line 000099 "), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace velto::websocket
