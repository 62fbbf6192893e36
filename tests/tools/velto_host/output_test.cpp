/*
 * Checks how command results turn into text, both as JSON lines and in the form meant for a
 * person. The first two tests write through an Output into a temporary file and read that file
 * back, either comparing the whole text or searching it for the secret. The last test calls
 * formatForPerson directly, so it needs neither file nor Output.
 */
#include "tools/velto_host/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace velto::host {
namespace {

// Everything an Output wrote, read back from its file.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    // The stream switches from writing to reading here, which C allows only after a flush or a
    // repositioning.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    // `c` is an int so that a byte of 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) all += static_cast<char>(c);
    return all;
  }

 private:
  std::FILE* file_;
};

TEST(Output, JsonLineHasCmdOkMembersAndError) {
  Captured out;
  Output output(out.file(), true, nullptr);
  CommandResult asset("asset");
  // JSON has no NaN, so the spread must come out as null, while 1.0 must keep its decimal point.
  asset.set("symbol", "AAPL").set("price", 187.52).set("spread", std::nan("")).set("lotAmount", 1.0);
  output.result(asset);
  output.result(CommandResult::failure("time", "the plugin does not export BrokerTime"));
  output.message("Subscribe \"AAPL\"\n");
  EXPECT_EQ(out.text(),
            "{\"cmd\":\"asset\",\"ok\":true,\"symbol\":\"AAPL\",\"price\":187.52,\"spread\":null,\"lotAmount\":1.0}\n"
            "{\"cmd\":\"time\",\"ok\":false,\"error\":\"the plugin does not export BrokerTime\"}\n"
            "{\"cmd\":\"message\",\"text\":\"Subscribe \\\"AAPL\\\"\"}\n");
}

TEST(Output, SecretsAreHiddenEverywhere) {
  for (bool json : {true, false}) {
    Captured out;
    Output output(out.file(), json, nullptr);
    output.addSecret("TOPSECRET");
    output.addSecret("abc");  // too short to hide without mangling ordinary text
    output.message("KVRY-API-SECRET-KEY:TOPSECRET and TOPSECRETTOPSECRET");
    CommandResult result = CommandResult::failure("login", "bad secret TOPSECRET");
    // Puts the secret two levels down, inside an object in an array, so hiding only top-level
    // members would not pass.
    result.set("bars", JsonValue::array().push(JsonValue::object().set("note", "TOPSECRET")));
    output.result(result);
    output.echo("login KEY TOPSECRET");
    const std::string text = out.text();
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("KVRY-API-SECRET-KEY:***"), std::string::npos) << text;
    EXPECT_NE(text.find("******"), std::string::npos) << text;  // both copies of the doubled one
  }
}

TEST(Output, PersonFormShowsPairsAndTables) {
  CommandResult history("history");
  // In binary floating point this difference is not exactly 0.04, so the expected text also checks
  // rounding.
  history.set("symbol", "AAPL").set("count", 2).set("note", "two words").set("spread", 198.99 - 198.95);
  JsonValue bars = JsonValue::array();
  bars.push(JsonValue::object().set("utc", "2024-06-20T16:00:00Z").set("close", 187.5));
  bars.push(JsonValue::object().set("utc", "2024-06-20T15:00:00Z").set("close", 9.25));
  history.set("bars", std::move(bars));
  EXPECT_EQ(formatForPerson(history),
            "history: ok  symbol=AAPL  count=2  note=\"two words\"  spread=0.04\n"
            "  bars:\n"
            "  utc                  close\n"
            "  2024-06-20T16:00:00Z 187.5\n"
            "  2024-06-20T15:00:00Z 9.25");
  // A failure still lists its members after the error text, and the error is not quoted although
  // it contains spaces.
  EXPECT_EQ(formatForPerson(CommandResult::failure("buy", "the order was refused or canceled").set("tradeId", 0)),
            "buy: FAILED: the order was refused or canceled  tradeId=0");
}

}  // namespace
}  // namespace velto::host
