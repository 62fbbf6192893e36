#include "plugin/rest/prices.h"

#include <cmath>
#include <string_view>
#include <tuple>

#include "plugin/rest/timestamps.h"

namespace kavory {

using namespace json;

namespace {

// Which member fills which field of a record. The field's type says how: a 64-bit float is a
// price, a 32-bit integer follows the integer rule, a text the text rule. Every record here also
// has its time, as sent in "t" and in seconds. Keys are views, so that their lengths are known
// when the tables are built rather than counted on every read.
template <class Record, class Field>
struct Member {
  std::string_view key;
  Field Record::*field;
};
template <class Record, class Field>
Member(std::string_view, Field Record::*) -> Member<Record, Field>;

constexpr std::tuple kQuoteMembers{Member{"ap", &Quote::ap}, Member{"as", &Quote::as}, Member{"bp", &Quote::bp},
                                   Member{"bs", &Quote::bs}, Member{"t", &Quote::t}};
constexpr std::tuple kTradeMembers{Member{"p", &Trade::p}, Member{"s", &Trade::s}, Member{"i", &Trade::i},
                                   Member{"x", &Trade::x}, Member{"z", &Trade::z}, Member{"t", &Trade::t}};

// The number rule, but a value that is not finite, or below zero, is no price either: from a
// text such as "nan" or "inf", or a negative number, it would reach the host as a price.
void readField(const Value& o, std::string_view key, double& price) {
  readNumber(o, key, price);
  if (!std::isfinite(price) || price < 0) price = 0;
}
void readField(const Value& o, std::string_view key, std::int32_t& field) { readInteger(o, key, field); }
void readField(const Value& o, std::string_view key, std::string& field) { readText(o, key, field); }

template <class Record, class... Fields>
Status readMembers(const Value& o, const std::tuple<Member<Record, Fields>...>& members, Record& record) {
  std::apply([&](const auto&... m) { (readField(o, m.key, record.*m.field), ...); }, members);
  record.time = parseTime(record.t);  // 0 when it cannot be read
  return Status::ok();
}

template <class Record>
void readSymbolMap(const Value& root, const char* key, std::unordered_map<std::string, Record>& out) {
  const Value* symbols = member(root, key);
  if (!symbols || !symbols->IsObject()) return;
  out.reserve(out.size() + symbols->MemberCount());
  for (const auto& entry : symbols->GetObject()) {
    if (!entry.value.IsObject()) continue;
    // try_emplace leaves an existing entry alone, so a symbol that the map already held before
    // this call keeps its record too. New records are filled in place.
    const auto [slot, inserted] = out.try_emplace(std::string(textOf(entry.name)));
    if (inserted) readRecord(entry.value, slot->second);
  }
}

}  // namespace

Status readRecord(const Value& o, Quote& q) { return readMembers(o, kQuoteMembers, q); }

Status readRecord(const Value& o, Trade& t) { return readMembers(o, kTradeMembers, t); }

Status readRecord(const Value& o, LatestQuote& l) {
  readText(o, "symbol", l.symbol);
  if (const Value* quote = member(o, "quote"); quote && quote->IsObject()) readRecord(*quote, l.quote);
  return Status::ok();
}

Status readRecord(const Value& o, LatestTrade& l) {
  readText(o, "symbol", l.symbol);
  if (const Value* trade = member(o, "trade"); trade && trade->IsObject()) readRecord(*trade, l.trade);
  return Status::ok();
}

Status readRecord(const Value& o, QuoteMap& out) {
  readSymbolMap(o, "quotes", out);
  return Status::ok();
}

Status readRecord(const Value& o, TradeMap& out) {
  readSymbolMap(o, "trades", out);
  return Status::ok();
}

bool priceMissing(double price) { return price > -1e-9 && price < 1e-9; }

bool priceMissing(const Quote& quote) { return priceMissing(quote.ap); }

bool priceMissing(const Trade& trade) { return priceMissing(trade.p); }

}  // namespace kavory
