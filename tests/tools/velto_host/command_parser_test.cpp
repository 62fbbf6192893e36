/*
 * Feeds single command lines to parseCommandLine() and checks the Command, the error text or the
 * echoed form that comes back. One table lists accepted lines, each with a function that inspects
 * the fields it sets; others list lines that must be refused. The rest covers blank lines, the
 * hiding of login secrets in the echo and in the help, and malformed input. Every line goes
 * through parse(), which supplies a fixed environment, so results do not depend on the machine.
 */
#include "tools/velto_host/command_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "tools/velto_host/host_options.h"

namespace velto::host {
namespace {

// Knows two variables and returns nullopt for any other name, which is what makes "login $NOPE
// SECRET" fail as not set.
std::optional<std::string> fakeEnvironment(const std::string& name) {
  if (name == "KAVORY_KEY") return std::string("ENVKEY");
  if (name == "KAVORY_SECRET") return std::string("ENVSECRET");
  return std::nullopt;
}

ParsedLine parse(const std::string& line) { return parseCommandLine(line, fakeEnvironment); }

// A line and the checks on its result. The function runs only once the line has been accepted, so
// it may use the Command without testing for one.
struct Accepted {
  const char* line;
  std::function<void(const Command&)> check;
};

TEST(CommandParser, AcceptsEachCommandForm) {
  const Accepted cases[] = {
      {"login KEY SECRET Demo",
       [](const Command& c) {
         EXPECT_EQ(c.kind, CommandKind::Login);
         EXPECT_EQ(c.key, "KEY");
         EXPECT_EQ(c.secret, "SECRET");
         EXPECT_EQ(c.accountType, "Demo");
         // Only a secret typed out is masked. The key stays readable, so the echo still tells
         // which login was made.
         EXPECT_EQ(c.shown, "login KEY *** Demo");
       }},
      {"LOGIN k s", [](const Command& c) { EXPECT_EQ(c.accountType, "Demo"); }},
      // The plugin's words in any case, passed on as written.
      {"login k s paper", [](const Command& c) { EXPECT_EQ(c.accountType, "paper"); }},
      {"login k s LIVE", [](const Command& c) { EXPECT_EQ(c.accountType, "LIVE"); }},
      {"login $KAVORY_KEY $KAVORY_SECRET Real",
       [](const Command& c) {
         EXPECT_EQ(c.key, "ENVKEY");
         EXPECT_EQ(c.secret, "ENVSECRET");
         EXPECT_EQ(c.accountType, "Real");
         EXPECT_EQ(c.shown, "login $KAVORY_KEY $KAVORY_SECRET Real");  // names are no secret
       }},
      {"asset AAPL",
       [](const Command& c) {
         EXPECT_EQ(c.kind, CommandKind::Asset);
         EXPECT_EQ(c.symbol, "AAPL");
         // With neither "every" nor "for" the interval is 0. A length alone changes that: "asset
         // SPY for 3" gets an interval of one second.
         EXPECT_EQ(c.every, std::chrono::milliseconds(0));
       }},
      {"price SPY every 250 for 2.5",
       [](const Command& c) {
         // "price" is another spelling of "asset", and word holds the main one, so later code has
         // a single name to compare.
         EXPECT_EQ(c.word, "asset");
         EXPECT_EQ(c.every, std::chrono::milliseconds(250));
         // The two numbers have different units: "every 250" is in milliseconds, while "for 2.5"
         // is in seconds and becomes 2500 ms.
         EXPECT_EQ(*c.forLength, std::chrono::milliseconds(2500));
       }},
      {"asset SPY for 3", [](const Command& c) { EXPECT_EQ(c.every, std::chrono::seconds(1)); }},
      {"buy AAPL 5",
       [](const Command& c) {
         EXPECT_EQ(c.kind, CommandKind::Buy);
         EXPECT_EQ(c.amount, 5);
         EXPECT_EQ(c.limit, 0.0);
       }},
      {"sell AAPL 3 101.25", [](const Command& c) { EXPECT_DOUBLE_EQ(c.limit, 101.25); }},
      {"trade 17", [](const Command& c) { EXPECT_EQ(c.tradeId, 17); }},
      {"trade last", [](const Command& c) { EXPECT_TRUE(c.lastTrade); }},
      {"close last",
       [](const Command& c) {
         EXPECT_TRUE(c.lastTrade);
         EXPECT_FALSE(c.amountGiven);
       }},
      {"close 17 0",
       [](const Command& c) {
         // amountGiven tells "close 17 0" from "close 17", which the amount alone might not. Zero
         // is allowed here, although "buy AAPL 0" is refused.
         EXPECT_TRUE(c.amountGiven);
         EXPECT_EQ(c.amount, 0);
       }},
      {"history AAPL 60 10",
       [](const Command& c) {
         EXPECT_EQ(c.minutes, 60);
         EXPECT_EQ(c.count, 10);
         EXPECT_FALSE(c.start);
         EXPECT_FALSE(c.end);
       }},
      {"history AAPL 1440 5 2024-06-01 2024-06-20T17:27:38Z csv bars.csv",
       [](const Command& c) {
         // Times are day numbers with the time of day as a fraction. 2024-06-01 is day 45444 and
         // 2024-06-20 is 19 days later, 45463. 17:27:38 is 62858 seconds, and divided by 86400
         // that adds about 0.7275.
         EXPECT_DOUBLE_EQ(*c.start, 45444.0);
         EXPECT_DOUBLE_EQ(*c.end, 45463.0 + (17 * 3600 + 27 * 60 + 38) / 86400.0);
         EXPECT_EQ(c.csvPath, "bars.csv");
       }},
      {"history AAPL 5 100 45444.5 now",
       [](const Command& c) {
         // A date may also be typed as a day number: 45444.5 is noon on 2024-06-01. "now" leaves
         // the end unset, the same as giving no end at all.
         EXPECT_DOUBLE_EQ(*c.start, 45444.5);
         EXPECT_FALSE(c.end);
       }},
      {"command 45",
       [](const Command& c) {
         EXPECT_EQ(c.code, 45);
         // The code alone decides the kind of parameter, so the kind is set even when none was
         // typed. given tells a missing parameter from one typed as 0.
         EXPECT_EQ(c.parameter.kind, ParameterKind::Integer);
         EXPECT_FALSE(c.parameter.given);
       }},
      {"command SET_ORDERTYPE 4",
       [](const Command& c) {
         EXPECT_EQ(c.code, 157);
         EXPECT_EQ(c.parameter.integer, 4);
       }},
      {"command 2006 -1", [](const Command& c) { EXPECT_EQ(c.parameter.integer, -1); }},
      {"command SET_ORDERTEXT \"my text\"",
       [](const Command& c) {
         // The quotes group the two words into one parameter and are not part of the text.
         EXPECT_EQ(c.parameter.kind, ParameterKind::Text);
         EXPECT_EQ(c.parameter.text, "my text");
       }},
      {"command 2002 BRK.B", [](const Command& c) { EXPECT_EQ(c.parameter.text, "BRK.B"); }},
      {"command 139 0.5",
       [](const Command& c) {
         EXPECT_EQ(c.parameter.kind, ParameterKind::NumberPointer);
         EXPECT_DOUBLE_EQ(c.parameter.number, 0.5);
       }},
      {"command 2001",
       [](const Command& c) {
         // A symbol list may be left out, unlike the text of code 131 or the symbol of code 53,
         // which are refused when missing.
         EXPECT_EQ(c.parameter.kind, ParameterKind::SymbolList);
         EXPECT_FALSE(c.parameter.given);
       }},
      {"command GET_STATUS",
       [](const Command& c) {
         EXPECT_EQ(c.code, 2009);
         EXPECT_EQ(c.parameter.kind, ParameterKind::StatusBuffer);
       }},
      {"status", [](const Command& c) { EXPECT_EQ(c.kind, CommandKind::Status); }},
      {"assets SPY, QQQ", [](const Command& c) { EXPECT_EQ(c.symbols, "SPY, QQQ"); }},
      {"assets", [](const Command& c) { EXPECT_EQ(c.symbols, ""); }},
      {"assets SPY,QQQ,", [](const Command& c) { EXPECT_EQ(c.symbols, "SPY,QQQ,"); }},
      {"subscribe SPY,BRK.B",
       [](const Command& c) {
         EXPECT_EQ(c.kind, CommandKind::Subscribe);
         // The list stays one string, just as typed. Its items are still checked: "SPY,,QQQ" is
         // refused for the empty item in the middle, though a comma at the end is accepted.
         EXPECT_EQ(c.symbols, "SPY,BRK.B");
       }},
      {"sleep 250", [](const Command& c) { EXPECT_EQ(c.sleep, std::chrono::milliseconds(250)); }},
      {"  exit  ", [](const Command& c) { EXPECT_EQ(c.kind, CommandKind::Quit); }},
  };
  for (const auto& c : cases) {
    // Adds the command line to any failure reported inside check(), which otherwise would show
    // only a source position within the table.
    SCOPED_TRACE(c.line);
    const ParsedLine parsed = parse(c.line);
    // This has to be an ASSERT: the next statement dereferences the command, which is undefined
    // when there is none.
    ASSERT_TRUE(parsed.command) << parsed.error;
    c.check(*parsed.command);
  }
}

TEST(CommandParser, RefusesLinesThatDoNotFit) {
  struct Refused {
    const char* line;
    const char* error;  // a part of the message
  };
  // The expected text shows which check refused the line. Missing or extra words give the usage,
  // while a word in the right place with a bad value gets a message about that value. A mistyped
  // account type is refused and does not fall back to the default, and a date must exist in the
  // calendar, so 2024-02-30 fails.
  const Refused cases[] = {
      {"login KEY", "usage: login KEY $NAME [Demo|Paper|Real|Live]"},
      {"login KEY SECRET Dmeo", "must be Demo or Paper (the paper account) or Real or Live"},
      {"login KEY SECRET Demo2", "not \"Demo2\""},
      {"login $NOPE SECRET", "environment variable NOPE is not set"},
      {"buy AAPL", "usage: buy"},
      {"buy AAPL 0", "AMOUNT must be a whole number from 1"},
      {"buy AAPL 2.5", "AMOUNT must be a whole number"},
      {"sell AAPL 1 -3", "LIMIT must be a number from 0"},
      {"trade 0", "ID must be a whole number from 1"},
      {"trade first", "ID must be"},
      {"asset AAPL every", "usage: asset"},
      {"asset AAPL every 0", "the interval must be"},
      {"asset AAPL sometimes 5", "usage: asset"},
      {"history AAPL 60", "usage: history"},
      {"history AAPL 60 0", "COUNT must be"},
      {"history AAPL 60 10 yesterday", "not a date"},
      {"history AAPL 60 10 2024-02-30", "not a date"},
      {"history AAPL 60 10 2024-06-01 2024-06-02 2024-06-03", "usage: history"},
      {"command", "usage: command"},
      {"command GET_NOTHING", "not a command code or name"},
      {"command 131", "needs a text"},
      {"command 139", "needs one number"},
      {"command 151 two", "takes a whole number"},
      // The plugin writes into the address it is given: a number there would be written to.
      {"command 2009 4096", "takes no parameter"},
      {"status now", "usage: status"},
      {"time now", "usage: time"},
      {"fly AAPL", "unknown command"},
      // Symbols go into request URLs unescaped: nothing that adds a path or a query.
      {"asset AAPL/../../v2/orders", "not a symbol"},
      {"buy AAPL?qty=100 1", "not a symbol"},
      {"history A%2F 60 10", "not a symbol"},
      {"command 2002 A&B", "not a symbol"},
      {"command 53", "needs a symbol"},
      {"assets SPY,,QQQ", "not a symbol"},
      {"subscribe SPY,../v2/orders", "not a symbol"},
      {"subscribe", "usage"},
      {"assets SPY,../v2/orders", "not a symbol"},
      {"asset \"AAPL", "not closed"},
  };
  for (const auto& c : cases) {
    const ParsedLine parsed = parse(c.line);
    // EXPECT lets the loop go on, so one run reports every line that is wrongly accepted or has
    // the wrong message.
    EXPECT_FALSE(parsed.command) << c.line;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.line << " gave: " << parsed.error;
  }
}

TEST(CommandParser, SkipsBlankLinesAndComments) {
  // Skipped lines are marked by empty and are not treated as mistakes. Spaces before the # do not
  // matter.
  for (const char* line : {"", "   ", "# login KEY SECRET", "   #comment"}) EXPECT_TRUE(parse(line).empty) << line;
}

TEST(CommandParser, EchoNeverHoldsTheSecret) {
  // Also when the line is refused, and when the word is mistyped.
  EXPECT_EQ(parse("login KEY TOPSECRET demo").shown, "login KEY *** demo");
  // With an unknown command the parser cannot tell which word is the secret, so the echo keeps the
  // first word and drops the rest.
  EXPECT_EQ(parse("logn KEY TOPSECRET Demo").shown, "logn");
  // A quoted secret with a space in it must be masked as one word; cutting at the space would
  // leave its second half in the echo.
  EXPECT_EQ(parse("login KEY \"TOP SECRET\"").shown, "login KEY ***");
}

TEST(CommandParser, HelpShowsTheSecretOnlyAsAVariableAndDemoAsTheDefault) {
  // Joins the usage text and the command summary, so the checks below cover both places where a
  // login may be shown.
  std::string help = kHostUsage;
  for (const auto& line : commandSummary()) help += line + "\n";
  EXPECT_NE(help.find("Demo (the default)"), std::string::npos) << help;
  EXPECT_NE(help.find("default Demo"), std::string::npos) << help;
  // Every login shown takes its secret from a variable: an example with a secret in it is one a
  // trader copies, into the shell's history.
  int examples = 0;
  // Searching on from at + 1 finds each later example and ends the loop at npos.
  for (std::size_t at = help.find("login KEY "); at != std::string::npos; at = help.find("login KEY ", at + 1)) {
    ++examples;
    // "login KEY " is 10 characters long, so at + 10 is the first character of the secret, and a $
    // there means a variable name.
    EXPECT_EQ(help[at + 10], '$') << help.substr(at, 40);
  }
  // Without this count the loop would also pass on a help text that shows no login at all.
  EXPECT_GE(examples, 2);
}

}  // namespace
}  // namespace velto::host

namespace velto::host {
namespace {

TEST(CommandParser, MalformedInputIsRefusedNotMisread) {
  // These are std::string and not const char* because one line holds a zero byte: the explicit
  // length 8 keeps the zero and the x after it, where a plain literal would end at "asset ".
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. "nan" needs a check of its
  // own kind, since a comparison such as nan < 0 is false. "1e3" is refused even though it equals
  // a whole number.
  const std::string lines[] = {
      "\"",
      "\"\\",
      "command 131 \"unclosed",
      "history A 1 1 csv",
      "asset A every 99999999999999999999",
      "command 2006 4294967296",  // wider than the 32 bits the plugin reads
      "buy AAPL 1e3",
      "sell AAPL 1 nan",
      "login \"\" SECRET",
      std::string("asset \0x", 8),
      "asset " + std::string(100000, 'x') + " every",
  };
  for (const auto& line : lines) {
    const ParsedLine parsed = parse(line);
    // Only the first 60 characters are printed, because one of the lines is over 100,000
    // characters long.
    EXPECT_FALSE(parsed.command) << line.substr(0, 60);
    // Any reason will do here; the wording is checked in the table of refused lines.
    EXPECT_FALSE(parsed.error.empty()) << line.substr(0, 60);
  }
}

}  // namespace
}  // namespace velto::host
