#include "plugin/rest/prices.h"

#include <cmath>
#include <cstddef>
#include <variant>

#include "plugin/rest/timestamps.h"

namespace kavory {

using namespace json;

namespace {

// Which member fills which field of a record. The field's type says how: a 64-bit float is a
// price, a 32-bit integer follows the integer rule, a text the text rule. Every record here also
// has its time, as sent in "t" and in seconds.
template <class Record>
struct Member {
  const char* key;
  std::variant<double Record::*, std::int32_t Record::*, std::string Record::*> field;
};

constexpr Member<Quote> kQuoteMembers[] = {
    {"ap", &Quote::ap}, {"as", &Quote::as}, {"bp", &Quote::bp}, {"bs", &Quote::bs}, {"t", &Quote::t}};
constexpr Member<Trade> kTradeMembers[] = {{"p", &Trade::p}, {"s", &Trade::s}, {"i", &Trade::i},
                                           {"x", &Trade::x}, {"z", &Trade::z}, {"t", &Trade::t}};

// The number rule, but a value that is not finite is no price either: from a text such as "nan"
// or "inf" it would reach the host as a price.
void readField(const Value& o, const char* key, double& price) {
  readNumber(o, key, price);
  if (!std::isfinite(price)) price = 0;
}
void readField(const Value& o, const char* key, std::int32_t& field) { readInteger(o, key, field); }
void readField(const Value& o, const char* key, std::string& field) { readText(o, key, field); }

template <class Record, std::size_t N>
Status readMembers(const Value& o, const Member<Record> (&members)[N], Record& record) {
  for (const Member<Record>& m : members) std::visit([&](auto field) { readField(o, m.key, record.*field); }, m.field);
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
