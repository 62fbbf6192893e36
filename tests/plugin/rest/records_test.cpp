// Record readers as a reply reaches them: through readReply, parse and error object included.
#include <gtest/gtest.h>

#include "plugin/rest/account.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/bar.h"
#include "plugin/rest/market_clock.h"
#include "plugin/rest/position.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/reply_reader.h"

namespace kavory {
namespace {

template <class T>
Response<T> read(const std::string& text) {
  Response<T> out;
  readReply(text, out);
  return out;
}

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

TEST(AccountBalanceReader, ReadsTheAmountsOnly) {
  const auto r = read<AccountBalance>(R"({"equity": "1000", "buying_power": 250.25, "daytrade_count": "3",
                                          "cash": "x", "account_number": "PA1"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.equity, 1000);
  EXPECT_EQ(r.value.buying_power, 250.25);
  EXPECT_EQ(r.value.daytrade_count, 3);
  EXPECT_EQ(r.value.cash, 0);
}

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

TEST(PriceReaders, NullQuoteLeavesDefaultsAndSucceeds) {
  const auto r = read<LatestQuote>(R"({"symbol": "SPY", "quote": null})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.quote.ap, 0);
  EXPECT_EQ(r.value.quote.time, 0);
}

TEST(PriceReaders, TradeIdWiderThan32BitsIsNotRead) {
  const auto r = read<LatestTrade>(R"({"symbol": "SPY", "trade": {"p": "10.5", "s": 100, "i": 52983525029461,
                                       "x": "V", "z": "B", "t": "2021-02-08T09:59:49-05:00"}})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.trade.p, 10.5);
  EXPECT_EQ(r.value.trade.s, 100);
  EXPECT_EQ(r.value.trade.i, 0);
  EXPECT_EQ(r.value.trade.x, "V");
  EXPECT_EQ(r.value.trade.z, "B");
  EXPECT_EQ(r.value.trade.time, 1612796389);  // the offset is applied
}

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
  EXPECT_EQ(r.value.bars[1].v, 0);

  const auto none = read<BarPage>(R"({"bars": null, "next_page_token": null})");
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.value.bars.empty());
}

}  // namespace
}  // namespace kavory
