// Record readers as a reply reaches them: through readReply, parse and error object included.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "plugin/rest/account.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/bar.h"
#include "plugin/rest/market_clock.h"
#include "plugin/rest/position.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/reply_reader.h"

namespace kavory {
namespace {

// T can't be deduced from the text, so each test names the record it wants. The fresh Response
// means that members absent from the reply show their defaults.
template <class T>
Response<T> read(const std::string& text) {
  Response<T> out;
  readReply(text, out);
  return out;
}

// Amounts are accepted as text, but a flag has to be a JSON boolean. sma is kept as text, so it
// compares with "0" and not with 0.
TEST(AccountReader, ReadsAmountsGivenAsStringsAndLeavesTheRestAtDefaults) {
  const auto r = read<Account>(R"({"cash": "100.50", "daytrade_count": 2, "status": "ACTIVE",
                                   "pattern_day_trader": "true", "multiplier": "4", "sma": "0"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(r.value.cash, 100.5);
  EXPECT_EQ(r.value.daytrade_count, 2);
  EXPECT_EQ(r.value.status, "ACTIVE");
  EXPECT_EQ(r.value.multiplier, 4);
  EXPECT_EQ(r.value.sma, "0");
  EXPECT_FALSE(r.value.pattern_day_trader);  // the text "true" is no flag
  EXPECT_EQ(r.value.equity, 0);
  EXPECT_EQ(r.value.account_number, "");
}

// An amount that is no number reads as 0 and does not fail the reply, so cash "x" looks the same
// to the caller as a cash amount of zero.
TEST(AccountBalanceReader, ReadsTheAmountsOnly) {
  const auto r = read<AccountBalance>(R"({"equity": "1000", "buying_power": 250.25, "daytrade_count": "3",
                                          "cash": "x", "account_number": "PA1"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.equity, 1000);
  EXPECT_EQ(r.value.buying_power, 250.25);
  EXPECT_EQ(r.value.daytrade_count, 3);
  EXPECT_EQ(r.value.cash, 0);
}

// All three texts name one instant: 10:00 at -05:00 is 15:00 UTC, or 1704207600 seconds. Fractions
// are dropped, so the half second in next_close does not move it.
TEST(ClockReader, HonoursOffsetsFractionsAndZ) {
  const auto r = read<Clock>(R"({"timestamp": "2024-01-02T10:00:00.000000000-05:00", "is_open": true,
                                 "next_open": "2024-01-02T15:00:00Z", "next_close": "2024-01-02T10:00:00.5-05:00"})");
  ASSERT_EQ(r.code, 0) << r.message;
  const WallSeconds expected{std::chrono::seconds(1704207600)};
  EXPECT_EQ(r.value.timestamp, expected);
  EXPECT_EQ(r.value.next_open, expected);
  EXPECT_EQ(r.value.next_close, expected);  // a 27-character time fails nothing
  EXPECT_TRUE(r.value.is_open);
}

// A time has to be text. The bare number here is a valid count of seconds and still reads as zero,
// and the reply succeeds regardless, so callers must treat zero as no time.
TEST(ClockReader, UnreadableOrAbsentTimesReadZero) {
  const auto r = read<Clock>(R"({"timestamp": 1704207600, "next_open": "soon", "is_open": "yes"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.timestamp, WallSeconds{});
  EXPECT_EQ(r.value.next_open, WallSeconds{});
  EXPECT_EQ(r.value.next_close, WallSeconds{});
  EXPECT_FALSE(r.value.is_open);
}

TEST(AssetReader, ReadsClassAsTextAndFlags) {
  const auto r = read<Asset>(R"({"class": "us_equity", "symbol": "SPY", "tradable": true, "fractionable": true,
                                 "shortable": "true", "name": "S&P 500 ETF", "exchange": "ARCA"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.class_, "us_equity");
  EXPECT_EQ(r.value.symbol, "SPY");
  EXPECT_TRUE(r.value.tradable);
  EXPECT_TRUE(r.value.fractionable);
  EXPECT_FALSE(r.value.shortable);
  EXPECT_EQ(r.value.name, "S&P 500 ETF");
}

// Quantities keep their fraction, so 0.75 does not become 0. Only the text "short" among these
// cases gives a short position; an unknown or absent side reads as long.
TEST(PositionReader, ReadsFractionalQuantitiesExactlyAndTheSide) {
  const struct {
    const char* json;
    double qty;
    PositionSide side;
  } cases[] = {
      {R"({"qty": "-12", "side": "short"})", -12, PositionSide::short_},
      {R"({"qty": "0.75", "side": "long"})", 0.75, PositionSide::long_},
      {R"({"qty": "2.5", "side": "sideways"})", 2.5, PositionSide::long_},
      {R"({"qty": 3})", 3, PositionSide::long_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = read<Position>(c.json);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.value.qty, c.qty);
    EXPECT_EQ(r.value.side, c.side);
  }
}

// The time field holds whole seconds since 1970 and loses the .588123456, while t keeps the full
// text for anyone who needs the fraction. Prices and sizes may each be text or number.
TEST(PriceReaders, QuoteTimeComesFromItsText) {
  const auto r = read<LatestQuote>(R"({"symbol": "SPY", "quote": {"ap": 412.5, "as": 3, "bp": "412.4", "bs": "2",
                                       "t": "2021-02-08T14:59:49.588123456Z"}})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.symbol, "SPY");
  EXPECT_EQ(r.value.quote.ap, 412.5);
  EXPECT_EQ(r.value.quote.as, 3);
  EXPECT_EQ(r.value.quote.bp, 412.4);
  EXPECT_EQ(r.value.quote.bs, 2);
  EXPECT_EQ(r.value.quote.time, 1612796389);
  EXPECT_EQ(r.value.quote.t, "2021-02-08T14:59:49.588123456Z");
}

// A null in place of the nested object counts as absent, so code 0 alone does not prove that a
// quote arrived. The zero time shows it.
TEST(PriceReaders, NullQuoteLeavesDefaultsAndSucceeds) {
  const auto r = read<LatestQuote>(R"({"symbol": "SPY", "quote": null})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.quote.ap, 0);
  EXPECT_EQ(r.value.quote.time, 0);
}

// 52983525029461 does not fit 32 bits and reads as 0, not as its low bits, which could pass for a
// real id. The trade's other members are still read.
TEST(PriceReaders, TradeIdWiderThan32BitsIsNotRead) {
  const auto r = read<LatestTrade>(R"({"symbol": "SPY", "trade": {"p": "10.5", "s": 100, "i": 52983525029461,
                                       "x": "V", "z": "B", "t": "2021-02-08T09:59:49-05:00"}})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.trade.p, 10.5);
  EXPECT_EQ(r.value.trade.s, 100);
  EXPECT_EQ(r.value.trade.i, 0);
  EXPECT_EQ(r.value.trade.x, "V");
  EXPECT_EQ(r.value.trade.z, "B");
  // 09:59:49 at -05:00 is 14:59:49 UTC, the same second as in the quote test above.
  EXPECT_EQ(r.value.trade.time, 1612796389);  // the offset is applied
}

// The repeated SPY keeps ap 1.5 and ignores the later 9, and BAD gets no entry because its value
// is no object, which leaves two symbols. Prices a record lacks read as 0.
TEST(PriceReaders, QuoteMapHasOneRecordPerSymbolFirstOneKept) {
  const auto r = read<QuoteMap>(R"({"quotes": {"SPY": {"ap": 1.5}, "AAPL": {"bp": "2"}, "SPY": {"ap": 9},
                                               "BAD": 3}})");
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value.at("SPY").ap, 1.5);
  EXPECT_EQ(r.value.at("SPY").bp, 0);
  EXPECT_EQ(r.value.at("AAPL").ap, 0);
  EXPECT_EQ(r.value.at("AAPL").bp, 2);
}

// A quote map looks only at the member "quotes", so a reply holding just "trades" is an empty
// success. The trade map below reads that member instead.
TEST(PriceReaders, MissingOrEmptyMapsSucceedEmpty) {
  for (const char* json : {R"({})", R"({"quotes": {}})", R"({"quotes": null})", R"({"trades": {"SPY": {}}})"}) {
    SCOPED_TRACE(json);
    const auto r = read<QuoteMap>(json);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.value.empty());
  }
  const auto trades = read<TradeMap>(R"({"trades": {"SPY": {"p": 3, "i": 7}}})");
  ASSERT_EQ(trades.value.size(), 1u);
  EXPECT_EQ(trades.value.at("SPY").i, 7);
}

// Bars keep the order of the reply and are not sorted by time: the second one here is a minute
// earlier, 1704207540. The 7 between them is skipped.
TEST(BarPageReader, ReadsBarsInOrderAndToleratesNull) {
  const auto r = read<BarPage>(R"({"bars": [{"t": "2024-01-02T15:00:00Z", "o": 1, "h": "2", "l": 0.5, "c": 1.5,
                                             "v": 100}, 7, {"t": "2024-01-02T14:59:00Z", "v": 2.5}],
                                   "next_page_token": "abc"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.next_page_token, "abc");
  ASSERT_EQ(r.value.bars.size(), 2u);
  EXPECT_EQ(r.value.bars[0].time, 1704207600);
  EXPECT_EQ(r.value.bars[0].h, 2);
  EXPECT_EQ(r.value.bars[0].v, 100);
  EXPECT_EQ(r.value.bars[1].time, 1704207540);
  // A fractional volume is not cut to 2 but reads as 0.
  EXPECT_EQ(r.value.bars[1].v, 0);

  // A null list is an empty page and no error, and a null token must not fail the page either.
  const auto none = read<BarPage>(R"({"bars": null, "next_page_token": null})");
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.value.bars.empty());
}

// A page is read in one pass without building its document; every reply reads as the document
// reader reads it: bars, token, outcome and message.
TEST(BarPageReader, ReadsInOnePassAsTheDocumentReaderDoes) {
  // Nests 200 arrays inside a member the bar does not use, placed before "o". The reader has to
  // skip the whole value and still find the price after it.
  const std::string deep = std::string(R"({"bars":[{"t":"2024-01-02T15:00:00Z","x":)") + std::string(200, '[') +
                           std::string(200, ']') + R"(,"o":1}]})";
  // Each text goes through both readers, and neither has its result written down here: the
  // document reader's result is the expectation. A new case therefore needs only its text. The
  // texts with a zero byte give their length, because a string built from a bare literal would end
  // at that byte.
  const std::string cases[] = {
      // As the brokerage writes them, blanks or none.
      R"({"bars":[{"t":"2024-01-02T15:00:00Z","o":180.5,"h":180.57,"l":180.45,"c":180.52,"v":1000,"n":12,"vw":180.51}],"symbol":"AAPL","next_page_token":"x"})",
      " {\n \"bars\" : [ { \"t\" : \"2024-01-02T15:00:00Z\" , \"o\" : 1 } ] , \"next_page_token\" : null } \n",
      R"({"bars":null,"next_page_token":null})",
      "{}",
      R"({"bars":[]})",
      // The first member of each name counts, whatever its type.
      R"({"bars":null,"bars":[{"t":"2024-01-02T15:00:00Z"}],"next_page_token":5,"next_page_token":"x"})",
      R"({"bars":[{"o":"1.5","o":2,"v":null,"v":3,"t":1,"t":"2024-01-02T15:00:00Z","c":[],"c":4}]})",
      R"({"bars":{"t":"x"},"bars":[{"o":1}]})",
      // Volumes: 32 bits signed or unsigned, nothing wider, no fractions; texts by the C rules.
      R"({"bars":[{"v":2147483648},{"v":4294967295},{"v":4294967296},{"v":-1},{"v":-2147483649},{"v":2.0}]})",
      R"({"bars":[{"v":"12x"},{"v":" -3"},{"v":"4294967297"},{"v":18446744073709551615}]})",
      // Prices: any number, a text's leading number.
      R"({"bars":[{"o":1e2,"h":-0.5,"l":"1e3","c":"abc"},{"o":9007199254740993,"h":-9223372036854775808}]})",
      // Values nested anywhere, elements that are no bars, keys with escapes.
      R"({"x":{"bars":[1],"message":2},"bars":[[],{},[{"t":"2024-01-02T15:00:00Z"}],{"o":{"a":[1,{"b":2}]},"h":[1],"l":3}],"y":[{}]})",
      R"({"bars":[1,"a",null,true,false,{"t":"2024-01-02T15:00:00Z","message":"in a bar"}]})",
      R"({"b\u0061rs":[{"\u0074":"2024-01-02T15:00:\u0030\u0030Z","\u006f":2}],"next_page_token":"a\"b"})",
      deep,
      // The brokerage's error object, lists and other roots, texts that do not parse.
      R"({"message":"end is too late for subscription","code":40010001})",
      R"({"bars":[],"message":null})",
      R"({"code":"7","message":"x"})",
      "[]",
      R"([{"t":"2024-01-02T15:00:00Z"}])",
      "5",
      "null",
      R"("bars")",
      "",
      "{",
      R"({"bars":[})",
      R"({"bars":[{"o":1e400}]})",
      "{} x",
      "{}{}",
      std::string("{}\0x", 4),
      std::string("{\"bars\":[{\"t\":\"a\0b\"}]}", 20),
      R"({"bars":[{"o":01}]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Response<BarPage> fast, document;
    // Without a template argument this call may pick an overload made for pages. Naming <BarPage>
    // in the next call leaves only the general template, so the two calls must stay written
    // differently or the test compares one reader with itself.
    const bool fastRead = readReply(text, fast);
    const bool documentRead = readReply<BarPage>(text, document);
    EXPECT_EQ(fastRead, documentRead);
    EXPECT_EQ(fast.code, document.code);
    EXPECT_EQ(fast.message, document.message);
    EXPECT_EQ(fast.value.next_page_token, document.value.next_page_token);
    // This has to stop the test on a mismatch, because the loop indexes both lists by the length
    // of the first.
    ASSERT_EQ(fast.value.bars.size(), document.value.bars.size());
    for (std::size_t i = 0; i < fast.value.bars.size(); ++i) {
      const Bar& a = fast.value.bars[i];
      const Bar& b = document.value.bars[i];
      // Comparing tuples covers all seven fields at once, and exactly: both readers must convert a
      // number such as 9007199254740993 to the same double.
      EXPECT_EQ(std::tie(a.t, a.time, a.o, a.h, a.l, a.c, a.v), std::tie(b.t, b.time, b.o, b.h, b.l, b.c, b.v)) << i;
    }
  }
}

}  // namespace
}  // namespace kavory
