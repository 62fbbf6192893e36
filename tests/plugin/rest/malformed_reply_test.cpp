// Every reader fed broken and hostile replies: truncated at every byte, with bytes replaced, and
// with members of the wrong types. Meant for the sanitizer builds, where an out-of-bounds read or
// undefined conversion fails the run; here it checks that a reply never ends in anything but a
// recorded outcome.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/rest/account.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/bar.h"
#include "plugin/rest/market_clock.h"
#include "plugin/rest/order.h"
#include "plugin/rest/position.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/rest/timestamps.h"

namespace kavory {
namespace {

const char* const kSamples[] = {
    R"({"account_number": "PA1", "cash": "100.5", "daytrade_count": 2, "multiplier": "4", "pattern_day_trader": true})",
    R"({"timestamp": "2024-01-02T10:00:00.000000000-05:00", "is_open": true, "next_open": "2024-01-03T14:30:00Z"})",
    R"([{"id": "o1", "client_order_id": "VELTO_x_12", "qty": "0.5", "side": "buy", "type": "limit"}, 3, {}])",
    R"({"quotes": {"SPY": {"ap": 1.5, "as": 3, "bp": "1.4", "bs": "2", "t": "2021-02-08T14:59:49.588Z"}}})",
    R"({"trades": {"SPY": {"p": "10", "s": 4294967295, "i": 12, "t": "2021-02-08T14:59:49-05:00"}}})",
    R"({"bars": [{"t": "2024-01-02T15:00:00Z", "o": 1, "h": 2, "l": 0.5, "c": 1.5, "v": 9}], "next_page_token": "x"})",
    R"({"symbol": "SPY", "quote": {"ap": 1e308, "as": -2147483648, "t": "9999-99-99T99:99:99.9+99:99"}})",
    R"({"qty": "-1e400", "side": "short", "asset_class": "\u0000", "symbol": "\ud800"})",
    R"({"code": 40410000, "message": "not found"})",
};

template <class T>
void readAs(const std::string& text) {
  Response<T> out;
  readReply(text, out);
  // A fresh Response has time 0, and reading must set it whether the text is accepted or rejected.
  // The failure is recorded without stopping, so the remaining readers still run.
  if (out.time == 0) ADD_FAILURE() << "no outcome recorded for " << text;
}

// The tests of damaged replies all go through this list, so a new reply type is covered by them
// once it is added here.
void readWithEveryReader(const std::string& text) {
  readAs<Account>(text);
  readAs<AccountBalance>(text);
  readAs<Clock>(text);
  readAs<Asset>(text);
  readAs<std::vector<Asset>>(text);
  readAs<Position>(text);
  readAs<Order>(text);
  readAs<std::vector<Order>>(text);
  readAs<LatestQuote>(text);
  readAs<LatestTrade>(text);
  readAs<QuoteMap>(text);
  readAs<TradeMap>(text);
  readAs<BarPage>(text);
}

// Lengths run from 0 to the full size, so the empty text and the intact sample are included.
TEST(MalformedReplies, TruncatedAtEveryByte) {
  for (const std::string sample : kSamples)
    for (std::size_t n = 0; n <= sample.size(); ++n) readWithEveryReader(sample.substr(0, n));
}

TEST(MalformedReplies, BytesReplacedAtRandom) {
  // The fixed seed gives the same damage in each run, so a failure can be repeated.
  std::mt19937 random(20240102);
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ':', ',', '-', '.', 'e', '9', '\xff', '\x80', 'Z'};
  for (const std::string sample : kSamples)
    for (int round = 0; round < 300; ++round) {
      std::string text = sample;
      // One to four edits by round: round 6 makes 1 + 6 % 4 = 3. Two edits may hit the same byte.
      for (int edits = 1 + round % 4; edits > 0; --edits)
        text[random() % text.size()] = replacements[random() % sizeof replacements];
      readWithEveryReader(text);
    }
}

TEST(MalformedReplies, MembersOfEveryWrongType) {
  // The long integers lie one below the signed and one above the unsigned 64-bit range, and 1e999
  // overflows a double.
  const char* const values[] = {"null",
                                "true",
                                "-0",
                                "1.5",
                                "-9223372036854775809",
                                "18446744073709551616",
                                "1e999",
                                "\"\"",
                                "\"-\"",
                                "\"99999999999999999999999\"",
                                "[]",
                                "{}",
                                "[{}]",
                                "{\"a\":{}}"};
  const char* const keys[] = {"qty",    "side",   "type", "time_in_force", "client_order_id", "timestamp",
                              "quotes", "trades", "bars", "quote",         "trade",           "t",
                              "v",      "i",      "code", "message",       "daytrade_count"};
  for (const char* key : keys)
    for (const char* value : values) readWithEveryReader(std::string("{\"") + key + "\":" + value + "}");
}

TEST(MalformedTimes, TruncatedAndDamagedTimesReadZeroOrAValue) {
  const std::string sample = "2024-01-02T10:00:00.123456789-05:00";
  for (std::size_t n = 0; n <= sample.size(); ++n) {
    // The results are ignored: it is enough that any cut, even the empty text, is read without
    // harm.
    parseTime(sample.substr(0, n));
    parseClockTime(sample.substr(0, n));
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text = sample;
    text[random() % text.size()] = static_cast<char>(random() % 256);
    const std::int64_t t = parseTime(text);
    // Undamaged, the sample is 15:00 UTC, or 1704207600 in seconds since 1970. The bounds leave
    // about a day on either side for a changed hour or offset. If the date part was hit, any value
    // is accepted.
    EXPECT_TRUE(t == 0 || (t > 1704100000 && t < 1704300000) || text.rfind("2024-01-02T", 0) != 0) << text;
  }
}

}  // namespace
}  // namespace kavory
