// The proxy's command line, as a table of argument lists and what they select.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velto_websocket_proxy/proxy_log_levels.h"

namespace velto::websocket {
namespace {

// Builds an argv-like array: the program name goes in front because the parser is handed a count
// and pointers as main() would be. The list is taken by value, so the caller's table row stays as
// it was. No null pointer follows the last argument, so the parser has to stop by the count.
ProxyOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "velto_websocket_proxy");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(ProxyCommandLine, OptionsAndTheirValues) {
  struct Case {
    std::vector<const char*> args;
    std::uint32_t capacity;
    int level;
  };
  // The first row gives the defaults that the other rows are held against. Options and level words
  // match in either case. A capacity is read up to the first character that is no digit, so
  // "+4096x" gives 4096; text without a number, a negative number and one too large for 32 bits
  // all give 0, not the default.
  const Case cases[] = {
      {{}, 16777216, 1031},
      {{"-l", "TRACE"}, 16777216, 1055},
      {{"-L", "debug"}, 16777216, 1039},
      {{"-l", "warning"}, 16777216, 3},
      {{"-l", "Error"}, 16777216, 1},
      {{"-l", "off"}, 16777216, 0},
      {{"-l", "verbose"}, 16777216, 1031},      // unknown words keep the level
      {{"-l", "debug", "-l"}, 16777216, 1039},  // an option without value is ignored
      {{"-l"}, 16777216, 1031},
      {{"-s", "65536"}, 65536, 1031},
      {{"-S", "1000"}, 1000, 1031},  // not a power of two: the queue refuses it later
      {{"-s", "+4096x"}, 4096, 1031},
      {{"-s", "abc"}, 0, 1031},
      {{"-s", "-8"}, 0, 1031},
      {{"-s", "99999999999"}, 0, 1031},
      {{"stray", "-s", "1024", "-l", "error"}, 1024, 1},
      {{"-s", "-l", "debug"}, 0, 1031},  // "-s" takes "-l" as its value; "debug" is last and alone
  };
  for (const Case& c : cases) {
    const ProxyOptions options = parse(c.args);
    // The joined arguments name the failing row in the test's output.
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    EXPECT_EQ(options.server_client_capacity, c.capacity) << shown;
    EXPECT_EQ(options.log_level, c.level) << shown;
  }
}

TEST(ProxyCommandLine, EveryLevelAPluginStartsItWithIsUnderstood) {
  // Indexed by the plugin's level number, so the order here has to follow the numbering that
  // logLevelArguments() uses.
  const int levels[] = {kLevelOff, kLevelError, kLevelWarning, kLevelInfo, kLevelDebug, kLevelTrace};
  // A level added without an entry here stops the build; otherwise the loop would read past the
  // array.
  static_assert(sizeof levels / sizeof levels[0] == kLogLevelCount);
  for (std::uint8_t level = 0; level < kLogLevelCount; ++level) {
    // Must outlive args, which holds pointers into these strings.
    const std::vector<std::string> arguments = logLevelArguments(level);
    std::vector<const char*> args;
    for (const std::string& argument : arguments) args.push_back(argument.c_str());
    EXPECT_EQ(parse(args).log_level, levels[level]) << arguments[1];
  }
}

TEST(ProxyCommandLine, WaysOfWaitingAndUsage) {
  struct Case {
    std::vector<const char*> args;
    bool park;
    bool usage;
  };
  // Parking is the default, and of several -w options the last one counts. Asking for usage leaves
  // the way of waiting alone.
  const Case cases[] = {
      {{}, true, false},
      {{"-w", "poll"}, false, false},
      {{"-W", "POLL", "-l", "debug"}, false, false},
      {{"-w", "poll", "-w", "park"}, true, false},
      {{"-w", "sleep"}, true, false},  // unknown ways keep parking
      {{"-w"}, true, false},
      {{"-h"}, true, true},
      {{"-s", "1024", "--help"}, true, true},
  };
  for (const Case& c : cases) {
    const ProxyOptions options = parse(c.args);
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    EXPECT_EQ(options.park_when_idle, c.park) << shown;
    EXPECT_EQ(options.show_usage, c.usage) << shown;
  }
  // Looks for the option words only, so the text around them can be reworded freely.
  const std::string usage = usageText();
  EXPECT_NE(usage.find("-w park"), std::string::npos);
  EXPECT_NE(usage.find("-w poll"), std::string::npos);
  EXPECT_NE(usage.find("--status"), std::string::npos);
}

}  // namespace
}  // namespace velto::websocket
