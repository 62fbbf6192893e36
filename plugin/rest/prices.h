// Latest quotes and trades: the records the market-data interface answers with, and their one
// reader, which the market-data stream's "q" and "t" elements go through too.
//
// Each member is read by the rules of json_members.h; the field comments below give the member
// and its rule. A price follows the number rule and, in addition, a value that is not finite
// ("nan", "inf", "1e999" as text) or is negative reads as 0. So a price that is absent, null, of
// another JSON type, a text without a leading number, not finite or negative leaves a new
// record's 0, which is no price (priceMissing): a malformed price never reaches the host as one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

struct Quote {
  double ap = 0;          // "ap", price: ask price
  std::int32_t as = 0;    // "as", integer: ask size
  double bp = 0;          // "bp", price: bid price
  std::int32_t bs = 0;    // "bs", integer: bid size
  std::int64_t time = 0;  // seconds since 1970 UTC, from t; 0 when unreadable
  std::string t;          // "t", text: the time as sent
};

struct Trade {
  double p = 0;           // "p", price: trade price
  std::int32_t s = 0;     // "s", integer: size
  std::int32_t i = 0;     // "i", integer: trade id; one wider than 32 bits is not read
  std::int64_t time = 0;  // seconds since 1970 UTC, from t; 0 when unreadable
  std::string x;          // "x", text: exchange code
  std::string z;          // "z", text: tape
  std::string t;          // "t", text: the time as sent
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

// A quote or trade object into a new record, over REST and from the stream alike; members the
// object lacks or that cannot be read leave their fields at the defaults.
Status readRecord(const json::Value& object, Quote& out);
Status readRecord(const json::Value& object, Trade& out);
Status readRecord(const json::Value& object, LatestQuote& out);
Status readRecord(const json::Value& object, LatestTrade& out);
// The members of "quotes" ("trades"), each a symbol and its record. A symbol given twice keeps
// its first record.
Status readRecord(const json::Value& object, QuoteMap& out);
Status readRecord(const json::Value& object, TradeMap& out);

// A price within 1e-9 of zero is none: quotes carry 0 for a side of the book without orders,
// and the readers give 0 for a price they could not read.
bool priceMissing(double price);
// A quote whose ask is none, a trade whose price is none, carries no price.
bool priceMissing(const Quote& quote);
bool priceMissing(const Trade& trade);

}  // namespace kavory
