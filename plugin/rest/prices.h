// Latest quotes and trades: the records the market-data interface answers with, which the
// market-data stream stores too.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

struct Quote {
  double ap = 0;          // ask price
  std::int32_t as = 0;    // ask size
  double bp = 0;          // bid price
  std::int32_t bs = 0;    // bid size
  std::int64_t time = 0;  // seconds since 1970 UTC, from t; 0 when unreadable
  std::string t;          // the time as sent
};

struct Trade {
  double p = 0;           // price
  std::int32_t s = 0;     // size
  std::int32_t i = 0;     // trade id; one wider than 32 bits is not read
  std::int64_t time = 0;  // seconds since 1970 UTC, from t
  std::string x;          // exchange code
  std::string z;          // tape
  std::string t;          // the time as sent
};

struct LatestQuote {
  std::string symbol;
  Quote quote;
};

struct LatestTrade {
  std::string symbol;
  Trade trade;
};

// Several symbols' latest prices, by symbol.
using QuoteMap = std::unordered_map<std::string, Quote>;
using TradeMap = std::unordered_map<std::string, Trade>;

Status readRecord(const json::Value& object, Quote& out);
Status readRecord(const json::Value& object, Trade& out);
Status readRecord(const json::Value& object, LatestQuote& out);
Status readRecord(const json::Value& object, LatestTrade& out);
// The members of "quotes" ("trades"), each a symbol and its record. A symbol given twice keeps
// its first record.
Status readRecord(const json::Value& object, QuoteMap& out);
Status readRecord(const json::Value& object, TradeMap& out);

}  // namespace kavory
