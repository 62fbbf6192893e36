/*
 * Fills price records from parsed JSON objects. The overloads for one latest quote or trade and
 * for the symbol maps go one level down and hand the inner object to the overload for the bare
 * record, which derives the seconds from the time text it has just read. A missing inner object
 * leaves the defaults in place and still reports success.
 */
#include "plugin/rest/prices.h"

#include "plugin/rest/timestamps.h"

namespace kavory {

using namespace json;

namespace {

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

Status readRecord(const Value& o, Quote& q) {
  readNumber(o, "ap", q.ap);
  readInteger(o, "as", q.as);
  readNumber(o, "bp", q.bp);
  readInteger(o, "bs", q.bs);
  readText(o, "t", q.t);
  q.time = parseTime(q.t);
  return Status::ok();
}

Status readRecord(const Value& o, Trade& t) {
  readNumber(o, "p", t.p);
  readInteger(o, "s", t.s);
  readInteger(o, "i", t.i);
  readText(o, "x", t.x);
  readText(o, "z", t.z);
  readText(o, "t", t.t);
  t.time = parseTime(t.t);
  return Status::ok();
}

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

}  // namespace kavory
