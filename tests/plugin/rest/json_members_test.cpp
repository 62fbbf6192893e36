/*
 * Pins down how the read functions carry a JSON member into a C++ field. Each takes the parsed
 * object, the member name and the field by reference. For numbers, integers, text and flags, an
 * unsuitable JSON type leaves the field untouched, while an enumeration falls back to its first
 * value. The tests therefore preload the field with a value that a wrong read would visibly
 * change.
 */
#include "plugin/rest/json_members.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavory::json {
namespace {

// Parse copies strings into the document, so the result does not depend on `text` afterwards.
// Parse errors are not checked here, so the cases must be valid JSON.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  return d;
}

// Each field starts at a sentinel, so "left as it was" is told apart from "read as 0".
TEST(JsonMembers, NumberRuleReadsNumbersAndNumericStrings) {
  // Strings are read by their leading number: "  -3.25x" gives -3.25, and a string without one
  // gives 0, not the sentinel. Integers beyond 2^53 round to the nearest double, so
  // -9007199254740993 becomes -9007199254740992.
  const struct {
    const char* member;
    double expected;
  } cases[] = {
      {R"("v": 12.5)", 12.5},
      {R"("v": "12.5")", 12.5},
      {R"("v": 7)", 7.0},
      {R"("v": "abc")", 0.0},
      {R"("v": "  -3.25x")", -3.25},
      {R"("v": "+4")", 4.0},
      {R"("v": "1e3")", 1000.0},
      {R"("v": "")", 0.0},
      {R"("v": -9007199254740993)", -9007199254740992.0},
      {R"("v": 18446744073709551615)", 18446744073709551615.0},
      {R"("v": null)", -1.0},
      {R"("v": true)", -1.0},
      {R"("v": [1])", -1.0},
      {R"("w": 1)", -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto d = parse(std::string("{") + c.member + "}");
    double field = -1.0;
    readNumber(d, "v", field);
    EXPECT_EQ(field, c.expected);
  }
}

TEST(JsonMembers, IntegerRuleTakesOnlyWholeNumbersThatFit32Bits) {
  // Strings are treated more leniently than numbers: the text "2.5" is cut to 2, while the number
  // 2.0 leaves the field at -7.
  const struct {
    const char* member;
    std::int32_t expected;
  } cases[] = {
      {R"("v": 3)", 3},
      {R"("v": -3)", -3},
      {R"("v": "3")", 3},
      {R"("v": " -12abc")", -12},
      {R"("v": "2.5")", 2},
      {R"("v": "x")", 0},
      {R"("v": 4294967295)", -1},  // fits unsigned: low 32 bits as signed
      {R"("v": 2147483647)", 2147483647},
      {R"("v": 2.0)", -7},         // a fraction, even a whole one, is not read
      {R"("v": 4294967296)", -7},  // wider than 32 bits
      {R"("v": -2147483649)", -7},
      {R"("v": null)", -7},
      {R"("v": false)", -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto d = parse(std::string("{") + c.member + "}");
    std::int32_t field = -7;
    readInteger(d, "v", field);
    EXPECT_EQ(field, c.expected);
  }
}

TEST(JsonMembers, TextAndFlagRulesTakeOnlyTheirOwnJsonType) {
  const auto d = parse(R"({"s": "a\u0000b", "n": 5, "t": true, "f": false, "st": "true", "nul": null})");
  std::string text = "keep";
  readText(d, "n", text);
  EXPECT_EQ(text, "keep");
  readText(d, "nul", text);
  EXPECT_EQ(text, "keep");
  readText(d, "s", text);
  // The explicit length 3 is needed because the constructor would otherwise stop at the embedded
  // zero and compare with "a".
  EXPECT_EQ(text, std::string("a\0b", 3));  // the whole string, embedded zero included

  bool flag = true;
  readFlag(d, "f", flag);
  EXPECT_FALSE(flag);
  readFlag(d, "t", flag);
  EXPECT_TRUE(flag);
  // Reset to false so that wrongly accepting the text would show.
  flag = false;
  readFlag(d, "st", flag);  // the text "true" is no flag
  EXPECT_FALSE(flag);
}

TEST(JsonMembers, EnumerationReadsUnknownAndAbsentTextsAsFirstValue) {
  enum class Colour { red, green };
  // A text's position is its enumerator's value, so the order must match Colour: "green" at index
  // 1 gives Colour::green.
  constexpr std::array<std::string_view, 2> texts{"red", "green"};
  const auto d = parse(R"({"a": "green", "b": "blue", "c": 1})");
  Colour c = Colour::red;
  readEnumeration(d, "a", c, texts);
  EXPECT_EQ(c, Colour::green);
  readEnumeration(d, "b", c, texts);
  EXPECT_EQ(c, Colour::red);
  c = Colour::green;
  readEnumeration(d, "missing", c, texts);
  EXPECT_EQ(c, Colour::red);
  // Starting from green makes the fallback visible. The number 1 is not taken as an index, which
  // would have given green again.
  c = Colour::green;
  readEnumeration(d, "c", c, texts);
  EXPECT_EQ(c, Colour::red);
}

}  // namespace
}  // namespace kavory::json
