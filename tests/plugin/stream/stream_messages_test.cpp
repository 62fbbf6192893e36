// The stream's price reader against the full parser with the REST record readers: every message
// the price reader takes reads as the full parser reads it, and what it leaves is left whole.
#include "plugin/stream/stream_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "price_reading.h"

namespace kavory::testing {
namespace {

// Messages the price reader takes.
std::vector<std::string> takenMessages() {
  return {
      // As the simulator writes them, blanks after separators, many members passed over.
      R"([{"T": "q", "S": "SYN0001", "t": "2026-12-21T14:30:00.123456Z", "ax": "V", "ap": 101.23, "as": 3, )"
      R"("bx": "V", "bp": 101.21, "bs": 7, "c": ["R"], "z": "C", "n": 12}, {"T": "t", "S": "SYN0002", )"
      R"("t": "2026-12-21T14:30:00Z", "x": "V", "p": 55.5, "s": 100, "c": ["@"], "i": 52983525029461, "z": "C"}])",
      "[]",
      " \t\r\n[ ] \n",
      // Members in any order; the first of two with one name counts, whatever its type.
      R"([{"ap":1.5,"bs":2,"S":"A","bp":1.25,"T":"q","as":4}])",
      R"([{"T":"q","S":"A","ap":true,"ap":3,"bp":"2.5","bp":9,"as":"7","as":8}])",
      R"([{"T":5,"T":"q","S":"A","ap":1}])",
      R"([{"T":"q","S":7,"S":"A","ap":1}])",
      R"([{"T":"t","T":"q","S":"A","p":1,"s":2,"ap":3}])",
      // Elements the stream skips, values nested inside elements.
      R"([7,null,"q",[],[{"T":"q"}],{},{"T":""},{"T":null},{"S":"A","ap":1},{"T":"q","S":"A","ap":2}])",
      R"([{"T":"q","S":"A","c":[{"x":[[],{},[1,{"y":null}]]},false],"ap":{"v":1},"bp":[2],"as":{},"bs":[]}])",
      // Integers: 32 bits signed or unsigned, nothing wider, no fractions.
      R"([{"T":"q","S":"A","as":2147483647,"bs":2147483648},{"T":"q","S":"A","as":4294967295,"bs":4294967296}])",
      R"([{"T":"q","S":"A","as":-2147483648,"bs":-2147483649},{"T":"q","S":"A","as":1.0,"bs":-0}])",
      R"([{"T":"t","S":"A","s":18446744073709551615},{"T":"t","S":"A","s":99999999999999999999}])",
      R"([{"T":"q","S":"A","as":"12abc","bs":" -3"},{"T":"t","S":"A","s":"4294967297"}])",
      // Prices: any number, a text's leading number, none that is negative or not finite.
      R"([{"T":"q","S":"A","ap":0,"bp":-0},{"T":"q","S":"A","ap":-0.0,"bp":-1.5},{"T":"t","S":"A","p":0.3}])",
      R"([{"T":"q","S":"A","ap":123456789012345,"bp":0.12345678901234},{"T":"t","S":"A","p":0.00000000000001}])",
      R"([{"T":"q","S":"A","ap":1,"n":12345678901234567890.12345678901234567890,"i":-99999999999999999999}])",
      R"([{"T":"q","S":"A","ap":"1e3","bp":"nan"},{"T":"t","S":"A","p":"-Infinity"},{"T":"t","S":"A","p":"1e999"}])",
      // Times: read from text only.
      R"([{"T":"t","S":"A","t":"2021-02-08T14:59:49.5+01:00"},{"T":"t","S":"A","t":1612796389},{"T":"q","S":"A","t":"x"}])",
      // Bytes beyond ASCII in texts are texts like any other.
      "[{\"T\":\"q\",\"S\":\"\xc3\xa9\",\"x\":\"\xff\",\"ap\":1}]",
  };
}

// Messages it leaves to the full parser.
std::vector<std::string> leftMessages() {
  const std::string deep = R"([{"T":"q","S":"A","c":)" + std::string(65, '[') + std::string(65, ']') + "}]";
  return {
      // Other kinds, alone or among prices: handled in their order by the full parser.
      R"([{"T":"success","msg":"connected"}])",
      R"([{"T":"q","S":"A","ap":1},{"T":"subscription","quotes":["A"]}])",
      R"([{"T":"error","code":406,"msg":"x"},{"T":"q","S":"A","ap":1}])",
      R"([{"T":"b","S":"A"}])",
      // Escapes anywhere, exponents, numbers longer than a double holds, deep nesting.
      R"([{"T":"q","S":"\u0041","ap":1}])",
      R"([{"T":"q","S":"A","x":"a\"b","ap":1}])",
      R"([{"T\u0000":"q","S":"A"}])",
      R"([{"T":"q","S":"A","ap":1e2}])",
      R"([{"T":"q","S":"A","ap":1.5E-3}])",
      R"([{"T":"q","S":"A","ap":123456789012345678901}])",
      R"([{"T":"q","S":"A","ap":1.123456789012345678901}])",
      R"([{"T":"q","S":"A","ap":0.30000000000000004}])",
      R"([{"T":"t","S":"A","p":1234567890123456}])",
      R"([{"T":"q","S":"A","bp":-0.000000000000001}])",
      deep,
      // Not JSON, or no array: nothing of it is stored.
      "",
      "[",
      "]",
      "{}",
      R"({"T":"q","S":"A","ap":1})",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[{]",
      R"([{"T"}])",
      R"([{"T":"q",}])",
      R"([{"T":"q" "S":"A"}])",
      R"([{"T":"q","S":"A","ap":01}])",
      R"([{"T":"q","ap":1.}])",
      R"([{"T":"q","ap":-}])",
      R"([{"T":"q","ap":.5}])",
      R"([{"T":"q","ap":+1}])",
      R"([{"T":"q","ap":tru}])",
      R"([{"T":"q","ap":nul}])",
      R"([{"T":"q","S":"A)",
      "[\"a\tb\"]",
      "[\"a\nb\"]",
      "[]x",
      "[][]",
      std::string("[]\0", 3),
      std::string("[\"\0\"]", 5),
      R"([{"T":"q","c":[1}])",
      R"([{"T":"q","c":{"a"}}])",
      R"([{"T":"q","c":{1:2}}])",
      "[" + std::string(65, '[') + std::string(65, ']') + "]",
      // Faults after the symbol of an element.
      R"([{"T":"q","S":"B","ap":1,}])",
      R"([{"T":"q","S":"B","c":[1}])",
      R"([{"T":"q","S":"B","x":tru}])",
      R"([{"T":"q","S":"B","x":"\u0041"}])",
      R"([{"T":"q","S":"B","x":1e2}])",
      R"([{"T":"q","S":"B")",
      R"([{"T":"q","S":"B"},])",
      R"([{"T":5,"S":"B","x":[}])",
      R"([{"T":"q","S":"B"} {"T":"q","S":"A"}])",
  };
}

void expectReadAsByTheFullParser(const std::string& message) {
  SCOPED_TRACE(message);
  const auto fast = readByPriceReader(message);
  ASSERT_TRUE(fast) << "left to the full parser";
  bool others = false;
  const auto full = readByFullParser(message, others);
  ASSERT_TRUE(full);
  EXPECT_FALSE(others);
  EXPECT_EQ(*fast, *full);
}

TEST(PriceReader, ReadsQuotesAndTradesAsTheFullParserDoes) {
  for (const std::string& message : takenMessages()) expectReadAsByTheFullParser(message);
}

TEST(PriceReader, LeavesToTheFullParserWhatItDoesNotTake) {
  for (const std::string& message : leftMessages()) EXPECT_FALSE(readByPriceReader(message)) << message;
  // Nesting up to the limit is taken.
  expectReadAsByTheFullParser(R"([{"T":"q","S":"A","c":)" + std::string(64, '[') + std::string(64, ']') + "}]");
}

// A host following some symbols only reads every price of those as the full parser does, and
// only those; what it takes it takes for every symbol too, or the full parser reads it as prices
// alone (the reader passes over what it would leave, in the elements of symbols not followed);
// never a text that is not JSON.
TEST(PriceReader, PassesOverSymbolsNotFollowed) {
  using Follows = std::function<bool(std::string_view)>;
  const Follows followed[] = {
      [](std::string_view) { return false; },
      [](std::string_view s) { return s == "A"; },
      [](std::string_view s) { return s == "SYN0001"; },
      [](std::string_view s) { return s == "B" || s == "SYN0002" || s.empty(); },
      [](std::string_view) { return true; },
  };
  std::vector<std::string> messages = takenMessages();
  const std::vector<std::string> left = leftMessages();
  messages.insert(messages.end(), left.begin(), left.end());
  // Kind and symbol last, or a symbol twice.
  messages.push_back(R"([{"ap":1.5,"bs":2,"bp":1.25,"as":4,"S":"A","T":"q"},{"ap":2,"S":"B","T":"q","S":"A"}])");
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    const bool taken = readByPriceReader(message).has_value();
    for (const Follows& follows : followed) {
      const auto fast = readByPriceReader(message, follows);
      if (taken) {
        ASSERT_TRUE(fast);
      }
      if (!fast) continue;
      bool others = false;
      const auto full = readByFullParser(message, others);
      ASSERT_TRUE(full);
      EXPECT_FALSE(others);
      EXPECT_EQ(*fast, followedOnly(*full, follows));
    }
  }
}

}  // namespace
}  // namespace kavory::testing
