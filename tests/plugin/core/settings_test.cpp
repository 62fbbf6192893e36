/*
 * Feeds settings lines to PluginSettings, one at a time through loadLine or as files through
 * loadFile, and checks which fields change and which keep their defaults. Lines are applied in
 * order to one object, so a later line or file overrides an earlier one key by key. Most keys read
 * their value leniently, a non-number becoming 0, while KavoryIdleWait and KavoryProxyLogLevel
 * accept a fixed set of values and otherwise fall back to the default and add a warning. The
 * shipped sample file is held against the same defaults.
 */
#include "plugin/core/plugin_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/support/comma_locale.h"

namespace kavory {
namespace {

// Starts from the defaults and applies the lines in order, so a field that no line sets shows its
// default.
PluginSettings fromLines(std::initializer_list<std::string> lines) {
  PluginSettings s;
  for (const auto& line : lines) s.loadLine(line);
  return s;
}

TEST(PluginSettings, DefaultsWithoutFiles) {
  PluginSettings s;
  // A file that can't be opened is no error: the defaults below all stand.
  s.loadFile("/nonexistent/Velto.ini");
  EXPECT_TRUE(s.paidDataPlan);
  EXPECT_TRUE(s.useWebsocket);
  EXPECT_EQ(s.logLevel, 0);
  EXPECT_EQ(s.logType, 1);
  EXPECT_DOUBLE_EQ(s.fractionalLotAmount, 1.0);
  EXPECT_EQ(s.priceType, 0);
  EXPECT_EQ(s.adjustment, 3);
  EXPECT_EQ(s.liveUrl, "https://api.kavory.com");
  EXPECT_EQ(s.paperUrl, "https://paper-api.kavory.com");
  EXPECT_EQ(s.dataUrl, "https://data.kavory.com");
  EXPECT_EQ(s.streamUrl, "wss://stream.data.kavory.com");
}

// Holds the expected value of all five fields for each line, so a line that also changes a setting
// other than its own fails.
struct LineCase {
  const char* line;
  int logLevel, logType;
  bool useWebsocket, paidDataPlan;
  double lotAmount;
};

TEST(PluginSettings, LineRules) {
  // A key is found anywhere in the line, but the value is read after the first "=": "x=2
  // KavoryLogType=8" gives 2. The same line with x=1 gives 1, which is also the default. The log
  // level is kept in one byte: 260 is 256 + 4 and leaves 4, and -1 leaves 255.
  const LineCase cases[] = {
      {"KavoryLogLevel = 4 // debug", 4, 1, true, true, 1.0},
      {"KavoryUseWebsocket=0", 0, 1, false, true, 1.0},
      {"// KavoryLogLevel = 5", 0, 1, true, true, 1.0},
      {"KavoryFractionalLotAmount = 0.1", 0, 1, true, true, 0.1},
      {"   \tKavoryLogLevel = 3", 3, 1, true, true, 1.0},   // indented
      {"  // KavoryLogLevel = 3", 0, 1, true, true, 1.0},   // indented comment
      {"; KavoryUseWebsocket = 0", 0, 1, true, true, 1.0},  // the ini files' comments
      {"# KavoryPaidDataPlan = 0", 0, 1, true, true, 1.0},
      {" \t;KavoryLogLevel = 5", 0, 1, true, true, 1.0},
      {"#KavoryFractionalLotAmount = 0.1", 0, 1, true, true, 1.0},
      {"KavoryLogLevel = 3 ; not a comment here", 3, 1, true, true, 1.0},  // only at the start
      {"x=1 KavoryLogType=8", 0, 1, true, true, 1.0},                      // value after the first "="
      {"x=2 KavoryLogType=8", 0, 2, true, true, 1.0},
      {"KavoryLogLevel = 260", 4, 1, true, true, 1.0},  // low byte
      {"KavoryLogLevel = -1", 255, 1, true, true, 1.0},
      {"KavoryUseWebsocket = yes", 0, 1, false, true, 1.0},  // not a number reads 0
      {"KavoryPaidDataPlan = 0 // basic // plan", 0, 1, true, false, 1.0},
      {"KavoryFractionalLotAmount = abc", 0, 1, true, true, 0.0},
      {"KavoryFractionalLotAmount = 0,5", 0, 1, true, true, 0.5},  // a file written with a decimal comma
      {"KavoryFractionalLotAmount = 0,5,1", 0, 1, true, true, 0.0},
      {"KavoryLogLevel 5", 0, 1, true, true, 1.0},      // no "="
      {"kavoryloglevel = 5", 0, 1, true, true, 1.0},    // keys are case-sensitive
      {"KavoryLogLevel = 2\r", 2, 1, true, true, 1.0},  // a CRLF file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PluginSettings s = fromLines({c.line});
    EXPECT_EQ(s.logLevel, c.logLevel);
    EXPECT_EQ(s.logType, c.logType);
    EXPECT_EQ(s.useWebsocket, c.useWebsocket);
    EXPECT_EQ(s.paidDataPlan, c.paidDataPlan);
    EXPECT_DOUBLE_EQ(s.fractionalLotAmount, c.lotAmount);
  }
}

TEST(PluginSettings, IdleWaitTakesZeroOrOneAndAnythingElseGivesTheDefaultWithAWarning) {
  // Taken from the class, so the table holds whichever way the default is set. The last case first
  // sets the opposite of the default and then gives "01": the result shows that a refused value
  // brings back the default and does not keep the earlier line's value.
  constexpr bool kDefault = PluginSettings::kDefaultIdleWait;
  const struct {
    std::vector<std::string> lines;
    bool idleWait;
    bool warned;
  } cases[] = {
      {{}, kDefault, false},
      {{"KavoryIdleWait = 0"}, false, false},
      {{"KavoryIdleWait=1 // park"}, true, false},
      {{"KavoryIdleWait = 0", "KavoryIdleWait = 1"}, true, false},
      {{"KavoryIdleWait = yes"}, kDefault, true},
      {{"; KavoryIdleWait = yes", "# KavoryIdleWait = 2"}, kDefault, false},  // switched off: no warning
      {{"KavoryIdleWait = 2"}, kDefault, true},
      {{"KavoryIdleWait ="}, kDefault, true},
      {{kDefault ? "KavoryIdleWait = 0" : "KavoryIdleWait = 1", "KavoryIdleWait = 01"}, kDefault, true},
  };
  for (const auto& c : cases) {
    PluginSettings s;
    for (const auto& line : c.lines) s.loadLine(line);
    // back() on an empty vector is undefined, so the case without lines gets a label of its own.
    SCOPED_TRACE(c.lines.empty() ? "(absent)" : c.lines.back());
    EXPECT_EQ(s.idleWait, c.idleWait);
    // An ASSERT, because warnings[0] is read next and must exist.
    ASSERT_EQ(s.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(s.warnings[0].find("KavoryIdleWait"), std::string::npos) << s.warnings[0];
    }
  }
}

TEST(PluginSettings, ProxyLogLevelTakesZeroToFiveAndStartsTheProxyWithItsWord) {
  // The level comes from the class, but the word "info" is written out in the table: a new default
  // needs those rows changed as well.
  constexpr std::uint8_t kDefault = PluginSettings::kDefaultProxyLogLevel;
  const struct {
    std::vector<std::string> lines;
    std::uint8_t level;
    const char* word;
    bool warned;
  } cases[] = {
      {{}, kDefault, "info", false},
      {{"KavoryProxyLogLevel = 0"}, 0, "off", false},
      {{"KavoryProxyLogLevel=4 // support session"}, 4, "debug", false},
      {{"KavoryProxyLogLevel = 5"}, 5, "trace", false},
      {{"KavoryProxyLogLevel = 5", "KavoryProxyLogLevel = 2"}, 2, "warning", false},
      {{"KavoryProxyLogLevel = 6"}, kDefault, "info", true},
      {{"KavoryProxyLogLevel = debug"}, kDefault, "info", true},      // a word is no level
      {{"KavoryProxyLogLevel = 4 -s 1000"}, kDefault, "info", true},  // nothing else reaches the command line
      {{"KavoryProxyLogLevel = 5", "KavoryProxyLogLevel ="}, kDefault, "info", true},
  };
  for (const auto& c : cases) {
    PluginSettings s;
    for (const auto& line : c.lines) s.loadLine(line);
    SCOPED_TRACE(c.lines.empty() ? "(absent)" : c.lines.back());
    EXPECT_EQ(s.proxyLogLevel, c.level);
    // The number from the settings is turned into one of a fixed set of words, so the text of the
    // line itself does not become an argument: "4 -s 1000" is refused as a whole and not read as
    // 4.
    EXPECT_EQ(velto::websocket::logLevelArguments(s.proxyLogLevel), (std::vector<std::string>{"-l", c.word}));
    EXPECT_EQ(s.logLevel, PluginSettings().logLevel) << "the plugin's own level is another key";
    ASSERT_EQ(s.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(s.warnings[0].find("KavoryProxyLogLevel"), std::string::npos) << s.warnings[0];
    }
  }
}

TEST(PluginSettings, FractionalLotAmountIsReadWithAPointWhateverLocaleTheHostSet) {
  // Has to be in place before the line is parsed. A parser that follows such a locale stops at the
  // point and reads 0.1 as 0.
  testing::CommaLocale comma;
  // Without a comma locale in effect a locale-bound parser would pass too, so the test would show
  // nothing.
  KAVORY_SKIP_WITHOUT(comma);
  EXPECT_DOUBLE_EQ(fromLines({"KavoryFractionalLotAmount = 0.1"}).fractionalLotAmount, 0.1);  // not 0
}

TEST(PluginSettings, LaterLineWins) { EXPECT_EQ(fromLines({"KavoryLogLevel = 3", "KavoryLogLevel = 5"}).logLevel, 5); }

TEST(PluginSettings, EndpointKeysKeepTheirSchemeSlashes) {
  const struct {
    const char* line;
    const char* url;
  } cases[] = {
      {"KavoryLiveUrl = http://127.0.0.1:8080/live", "http://127.0.0.1:8080/live"},
      {"KavoryLiveUrl = http://127.0.0.1:8080/live // the simulator", "http://127.0.0.1:8080/live"},
      {"KavoryLiveUrl=http://h/live/\t// trailing slash dropped", "http://h/live"},
      {"// KavoryLiveUrl = http://elsewhere", "https://api.kavory.com"},
      {"; KavoryLiveUrl = http://elsewhere", "https://api.kavory.com"},
      {"# KavoryLiveUrl = http://elsewhere", "https://api.kavory.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fromLines({c.line}).liveUrl, c.url);
  }
  PluginSettings s =
      fromLines({"KavoryPaperUrl = http://p/paper", "KavoryDataUrl = http://d", "KavoryStreamUrl = ws://s:9000"});
  EXPECT_EQ(s.paperUrl, "http://p/paper");
  EXPECT_EQ(s.dataUrl, "http://d");
  EXPECT_EQ(s.streamUrl, "ws://s:9000");
  // The other three endpoint keys must leave the live address at its default.
  EXPECT_EQ(s.liveUrl, "https://api.kavory.com");
}

// Field by field, so that a failure names the setting.
void expectSameSettings(const PluginSettings& a, const PluginSettings& b) {
  // Compares only the fields listed, so a new setting has to be added here to be covered by the
  // sample test.
  EXPECT_EQ(a.paidDataPlan, b.paidDataPlan);
  EXPECT_EQ(a.useWebsocket, b.useWebsocket);
  EXPECT_EQ(a.idleWait, b.idleWait);
  EXPECT_EQ(a.logLevel, b.logLevel);
  EXPECT_EQ(a.logType, b.logType);
  EXPECT_DOUBLE_EQ(a.fractionalLotAmount, b.fractionalLotAmount);
  EXPECT_EQ(a.liveUrl, b.liveUrl);
  EXPECT_EQ(a.paperUrl, b.paperUrl);
  EXPECT_EQ(a.dataUrl, b.dataUrl);
  EXPECT_EQ(a.streamUrl, b.streamUrl);
  // A refused value falls back to the default and would look right in the fields; only the warning
  // gives it away.
  EXPECT_EQ(a.warnings, b.warnings);
}

// Loads the sample file twice, once as it is and once with its ";" lines made live. Both must
// equal the defaults: the first shows that copying the file changes nothing, the second that the
// values written in it are the real defaults.
TEST(PluginSettings, TheSampleCopiedWholeChangesNothingAndItsSwitchedOffLinesShowTheDefaults) {
  std::ifstream in(KAVORY_SETTINGS_SAMPLE);
  ASSERT_TRUE(in) << KAVORY_SETTINGS_SAMPLE;
  PluginSettings asShipped;
  PluginSettings switchedOn;  // every ";" line made live
  int switchedOff = 0;
  for (std::string line; std::getline(in, line);) {
    asShipped.loadLine(line);
    // Only a semicolon and a space at the very start of a line count as switched off; those two
    // characters are cut and the rest is loaded as a setting.
    if (line.rfind("; ", 0) == 0) {
      ++switchedOff;
      line.erase(0, 2);
    }
    // Lines that were not switched off go into both objects, so the two differ only by the ";"
    // lines.
    switchedOn.loadLine(line);
  }
  // Guards the comparison below: with no switched-off lines found, both objects would match the
  // defaults without showing anything.
  EXPECT_GE(switchedOff, 9);
  const PluginSettings defaults;
  {
    SCOPED_TRACE("as shipped");
    expectSameSettings(asShipped, defaults);
  }
  {
    SCOPED_TRACE("every line switched on");
    expectSameSettings(switchedOn, defaults);
  }
}

// Gives each test a host folder to write in, so the files can be named by relative paths.
class PluginSettingsFiles : public testing::HostDirTest {};

TEST_F(PluginSettingsFiles, LinesSwitchedOffInAVeltoIniAreNotTaken) {
  // The host's own file, with sections and its own comments around the plugin's lines.
  std::ofstream("Velto.ini") << "[Velto]\r\n"
                                "; KavoryUseWebsocket = 0\r\n"
                                "# KavoryPaidDataPlan = 0\r\n"
                                "  ;KavoryLogLevel = 5\r\n"
                                "KavoryLogType = 9 ; kept\r\n"
                                "\t# KavoryFractionalLotAmount = 0.5\r\n"
                                "KavoryFractionalLotAmount = 0.25\r\n";
  // The unnamed ofstream above is destroyed at the end of its statement, so the file is flushed
  // and closed before it is read.
  PluginSettings s;
  s.loadFile("./Velto.ini");
  EXPECT_TRUE(s.useWebsocket);
  EXPECT_TRUE(s.paidDataPlan);
  EXPECT_EQ(s.logLevel, 0);
  // A semicolon after the value starts no comment, but the number ends before it, so "9 ; kept"
  // reads as 9.
  EXPECT_EQ(s.logType, 9);
  // Comes from the last line; the switched-off 0.5 just above it has no effect.
  EXPECT_DOUBLE_EQ(s.fractionalLotAmount, 0.25);
}

TEST_F(PluginSettingsFiles, SecondFileWinsOverFirst) {
  std::ofstream("Velto.ini") << "KavoryLogLevel = 3\nKavoryLogType = 9\n";
  std::ofstream("VeltoFix.ini") << "KavoryLogLevel = 5\n";
  PluginSettings s;
  s.loadFile("./Velto.ini");
  // Loading order decides: the second file replaces the log level it names, and the log type it
  // does not mention stays at the first file's 9.
  s.loadFile("./VeltoFix.ini");
  EXPECT_EQ(s.logLevel, 5);
  EXPECT_EQ(s.logType, 9);
}

}  // namespace
}  // namespace kavory
