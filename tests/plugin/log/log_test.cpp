/*
 * Drives PluginLog against real files in the fixture's Log directory and judges it by file names,
 * line contents, file counts and the notices it raises. Most tests follow one path: name the log,
 * set its level, write, then look at the directory. The first accepted write opens the file, so
 * currentPath() stays empty until a line passes the filters. Tests that need the path after
 * close() fetch it while the file is still open. Later tests cover failed openings, pruning of
 * earlier runs and the size bound.
 */
#include "plugin/log/plugin_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/support/numbered_lines.h"

namespace kavory {
namespace {

using testing::HostDirTest;

// What the log reported to its notice function (the host's message window in the plugin).
std::vector<std::string>& notices() {
  // The log is handed a plain function, which can carry no state of its own, so the texts collect
  // in one static vector. It outlives a single test, so a test that counts notices has to clear it
  // first.
  static std::vector<std::string> seen;
  return seen;
}
void recordNotice(const char* text) { notices().push_back(text); }

class PluginLogTest : public HostDirTest {};

TEST_F(PluginLogTest, WritesNothingWhileOff) {
  PluginLog log;
  log.setName("Kavory");
  log.write(ERROR, logtype::kAll, "error\n");
  log.write(INFO, logtype::kAll, "info\n");
  EXPECT_TRUE(logFiles().empty());
}

// A message passes when its level is not above the log's and its type bits share at least one bit
// with the mask. WARNING passes at level 2 but not at 1. With mask 0x01, kAll passes through the
// one shared bit while kOrder has none, and mask 0x00 stops even an ERROR. Mask 0xBF lacks only
// bit 0x40, which is why kStream fails there and passes with 0xFF.
TEST_F(PluginLogTest, FiltersByLevelThenTypeBits) {
  const struct {
    std::uint8_t logLevel, mask, msgLevel, msgTypes;
    bool written;
  } cases[] = {
      {2, 0xBF, WARNING, logtype::kAll, true},   {3, 0xBF, WARNING, logtype::kAll, true},
      {5, 0xBF, WARNING, logtype::kAll, true},   {1, 0xBF, WARNING, logtype::kAll, false},
      {3, 0x01, INFO, logtype::kAll, true},      {3, 0x01, INFO, logtype::kOrder, false},
      {3, 0x01, DEBUG, logtype::kAll, false},    {5, 0x00, ERROR, logtype::kAll, false},
      {9, 0xFF, TRACE, logtype::kStream, true},  {0, 0xFF, OFF, logtype::kAll, true},
      {5, 0xBF, TRACE, logtype::kStream, false},  // the default mask leaves the stream out
  };
  for (const auto& c : cases) {
    // The casts to int matter: a std::uint8_t would be streamed as a character and make the trace
    // unreadable.
    SCOPED_TRACE(::testing::Message() << "level " << int(c.logLevel) << " mask " << int(c.mask) << " message "
                                      << int(c.msgLevel) << "/" << int(c.msgTypes));
    PluginLog log;
    log.setName("Kavory");
    log.setLevel(c.logLevel);
    log.setTypeMask(c.mask);
    log.write(c.msgLevel, c.msgTypes, "x\n");
    // An open path is the evidence that the line was accepted, so it is read before close().
    const std::string path = log.currentPath();
    EXPECT_EQ(!path.empty(), c.written);
    log.close();
    for (const auto& f : logFiles()) std::filesystem::remove(f);
  }
}

// regex_match has to cover the whole string, so anything extra before or after the expected text
// fails the test. The caller supplies the line's newline; the log adds only the time and level in
// front.
TEST_F(PluginLogTest, LineAndPathFormat) {
  PluginLog log;
  log.setName("Kavory");
  log.setLevel(INFO);
  log.write(INFO, logtype::kAll, "Paper mode\n");
  log.write(ERROR, logtype::kAll, "code %d: %s\n", 42, "text");
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(Kavory_\d{4}-\d\d-\d\d_\d{6}\.log)")));
  const auto l = lines(files[0]);
  ASSERT_EQ(l.size(), 2u);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(l[0], std::regex(stamp + R"( \| INFO \| Paper mode)"))) << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(stamp + R"( \| ERROR \| code 42: text)"))) << l[1];
}

// Without a name the usual pattern remains, so the file name begins with the underscore that
// otherwise separates name and date.
TEST_F(PluginLogTest, UnnamedLogStartsWithUnderscore) {
  PluginLog log;
  log.setLevel(INFO);
  log.write(INFO, logtype::kAll, "early\n");
  ASSERT_EQ(logFiles().size(), 1u);
  EXPECT_TRUE(std::regex_match(logFiles()[0].filename().string(), std::regex(R"(_\d{4}-\d\d-\d\d_\d{6}\.log)")));
}

TEST_F(PluginLogTest, RenameClosesTheFileAndTheNextLineOpensAnother) {
  PluginLog log;
  log.setName("Kavory");
  log.setLevel(INFO);
  log.write(INFO, logtype::kAll, "first\n");
  const std::string first = log.currentPath();
  // Giving the same name again still closes the file; the log does not treat an unchanged name as
  // nothing to do.
  log.setName("Kavory");
  EXPECT_EQ(log.currentPath(), "");
  log.write(INFO, logtype::kAll, "second\n");
  const std::string second = log.currentPath();
  // Without this check an empty second path would also differ from the first, and the comparison
  // below would pass for the wrong reason.
  ASSERT_NE(second, "");
  // Both files survive, even when both were opened within the same second.
  EXPECT_NE(first, second);
  ASSERT_EQ(logFiles().size(), 2u);
  EXPECT_EQ(lines(first).size(), 1u);
  EXPECT_EQ(lines(second).size(), 1u);
}

// With the directory gone, write "one" raises a notice and "two" stays silent, giving 1. Setting
// the level re-arms the notice even though the value is unchanged, so "three" brings the count to
// 2. Once the directory is back, "four" opens a file and the count stays at 2.
TEST_F(PluginLogTest, FailedOpeningIsShownOnceUntilTheLevelIsSetAgain) {
  notices().clear();
  std::filesystem::remove_all(dir_ / "Log");
  PluginLog log;
  log.setNotice(&recordNotice);
  log.setName("Kavory");
  log.setLevel(INFO);
  log.write(INFO, logtype::kAll, "one\n");
  log.write(INFO, logtype::kAll, "two\n");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_TRUE(
      std::regex_match(notices()[0], std::regex(R"(Failed to open log \./Log/Kavory_\d{4}-\d\d-\d\d_\d{6}\.log)")))
      << notices()[0];
  log.setLevel(INFO);  // a login or a log command tries again
  log.write(INFO, logtype::kAll, "three\n");
  EXPECT_EQ(notices().size(), 2u);
  std::filesystem::create_directory(dir_ / "Log");
  log.setLevel(INFO);
  log.write(INFO, logtype::kAll, "four\n");
  EXPECT_EQ(notices().size(), 2u);
  EXPECT_EQ(logFiles().size(), 1u);
}

TEST_F(PluginLogTest, ANewFileKeepsTheLastTenEarlierRunsAndTouchesNoOtherFile) {
  // Three files but two runs: a ".1" file belongs to the run whose log it was moved from and is
  // deleted with it.
  const std::vector<std::string> oldest = {"Kavory_2020-01-01_090000.log", "Kavory_2020-01-01_090000.log.1",
                                           "Kavory_2020-01-02_090000.log"};
  // Exactly ten runs in eleven files: _2, _10 with its ".1", and the eight days 3 to 10. The new
  // file is not counted among the ten. The unsuffixed log of 2020-01-02 is older than _2 and _10
  // of the same second, so it falls out.
  const std::vector<std::string> kept = [] {
    std::vector<std::string> names = {"Kavory_2020-01-02_090000_2.log",  // the same second, later runs
                                      "Kavory_2020-01-02_090000_10.log", "Kavory_2020-01-02_090000_10.log.1"};
    for (int day = 3; day <= 10; ++day) {
      names.push_back("Kavory_2020-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "_090000.log");
    }
    return names;
  }();
  // Each name misses the pattern in one respect, such as the extension, the date or the exact
  // prefix, so pruning must leave it alone despite the old dates.
  const std::vector<std::string> others = {"AssetsKavory.csv",
                                           "WebsocketProxy.log",
                                           "WebsocketProxy.log.1",
                                           "Kavory_notes.log",
                                           "Kavory_2019-01-01_090000.txt",
                                           "_2019-01-01_090000.log",  // a log opened before BrokerOpen named it
                                           "KavoryX_2019-01-01_090000.log"};
  for (const auto* group : {&oldest, &kept, &others}) {
    for (const std::string& name : *group) std::ofstream(dir_ / "Log" / name) << "x\n";
  }
  PluginLog log;
  log.setName("Kavory");
  log.setLevel(INFO);
  log.write(INFO, logtype::kAll, "new run\n");
  const std::filesystem::path current = log.currentPath();
  log.close();

  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), others.begin(), others.end());
  expected.push_back(current.filename().string());
  // Both lists are sorted, so the comparison does not depend on the order in which the directory
  // is listed.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> found;
  for (const auto& file : logFiles()) found.push_back(file.filename().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

// Threads, as the host's and the stream's, each writing numbered lines of one length.
void writeNumberedLines(PluginLog& log, int threads, int count) {
  // Passing the text through "%s" keeps a percent sign in it from being read as a format. No lock
  // is taken here, so keeping lines whole is left to the log itself.
  testing::writeNumberedLines(threads, count,
                              [&](const char* line) { log.write(TRACE, logtype::kStream, "%s", line); });
}

// Each switch replaces the previous ".1", so at most 2 * 4096 = 8192 bytes of the roughly 35 KB
// remain. The lines collected below are therefore the tail of the output, not all 600.
TEST_F(PluginLogTest, PastItsBoundTheFileMovesAsideAndNoLineIsLostOrCut) {
  constexpr std::uintmax_t kBound = 4096;
  constexpr int kThreads = 2, kCount = 300;  // about 35 KB: several switches
  PluginLog log(kBound);
  log.setName("Kavory");
  log.setLevel(TRACE);
  log.setTypeMask(logtype::kAll);
  writeNumberedLines(log, kThreads, kCount);
  const std::filesystem::path current = log.currentPath(), aside = current.string() + ".1";
  log.close();
  const std::vector<std::filesystem::path> files = logFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), current.filename());
  EXPECT_EQ(files[1].filename(), aside.filename());
  EXPECT_LE(std::filesystem::file_size(current), kBound);
  EXPECT_LE(std::filesystem::file_size(aside), kBound);

  // The file moved aside holds the older lines, so it is read first to keep the lines in the order
  // they were written.
  std::vector<std::string> all = lines(aside);
  for (const std::string& line : lines(current)) all.push_back(line);
  // Lines have one length, so a file moved aside only when the next line would not fit ends less
  // than about one line short of the bound. For a line of 57 characters it must exceed 4096 - 59 =
  // 4037 bytes.
  EXPECT_GT(std::filesystem::file_size(aside), kBound - (all.front().size() + 2)) << "moved aside only when full";
  testing::expectNumberedLinesWhole(all, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| TRACE \| )", kThreads, kCount);
}

TEST_F(PluginLogTest, AFileThatCannotMoveAsideStartsOverWithANote) {
  constexpr std::uintmax_t kBound = 4096;
  PluginLog log(kBound);
  log.setName("Kavory");
  log.setLevel(TRACE);
  log.setTypeMask(logtype::kAll);
  log.write(INFO, logtype::kAll, "first\n");
  const std::string current = log.currentPath();
  // The first write has already opened the log, so the path to block is known. The inner directory
  // keeps ".1" non-empty, so a plain remove of it would fail as well.
  std::filesystem::create_directories(current + ".1/in_the_way");  // a file cannot replace it
  writeNumberedLines(log, 1, 100);
  log.close();
  EXPECT_LE(std::filesystem::file_size(current), kBound);
  const std::vector<std::string> l = lines(current);
  ASSERT_GE(l.size(), 2u);
  EXPECT_NE(l[0].find(" | WARNING | Could not move the log to " + current + ".1 ("), std::string::npos) << l[0];
  EXPECT_NE(l.back().find("t0 line 000099 "), std::string::npos) << l.back();
}

}  // namespace
}  // namespace kavory
