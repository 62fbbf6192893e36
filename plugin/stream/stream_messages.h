// The texts the market-data stream client sends to the brokerage's stream, and the one reading
// of its subscription replies that needs more than the member reader.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/rest/json_members.h"
#include "plugin/rest/prices.h"

namespace kavory {

// {"action":"auth","key":...,"secret":...}. Carries the secret: never log it.
std::string authMessage(const std::string& key, const std::string& secret);
// {"action":"subscribe","trades":[symbol]?,"quotes":[symbol]?}
std::string subscribeMessage(const std::string& symbol, bool trades, bool quotes);
// {"action":"unsubscribe","trades":[symbol],"quotes":[symbol]}
std::string unsubscribeMessage(const std::string& symbol);

// Whether a "subscription" reply's "quotes" or "trades" list holds `symbol` itself; a longer
// symbol that starts with it does not count.
bool subscriptionListsSymbol(const json::Value& reply, std::string_view symbol);

// One quote ("q") or trade ("t") of a stream message as readPriceMessage finds it: its symbol
// and the texts of the members its record is read from, not read yet. A host skips the elements
// of symbols it does not follow at the cost of a look-up.
struct PriceElement {
  // The members a stored quote or trade is read from: a quote's "ap", "as", "bp", "bs", "t", a
  // trade's "p", "s", "t" (the first member of each name; the rest are passed over).
  enum Member : unsigned char { kAp, kAs, kBp, kBs, kP, kS, kT, kMembers };
  // A member's value: a number's text, a string's text between its quotes, or only its type.
  struct Text {
    enum class Type : unsigned char { Absent, Number, String, Other };
    Type type = Type::Absent;
    std::string_view text;
  };
  bool trade = false;       // "t", else "q"
  std::string_view symbol;  // "S" when it is a string, else empty
  std::array<Text, kMembers> members{};
};

// Reads a stream message made of quotes and trades only, without building anything: true when
// the whole text is one JSON array of which every element is either a "q" or "t" object (into
// `out`, in order) or skipped as the stream client skips it (not an object, no "T" text, an
// empty one). False for every other text (another kind, a parse error, or what this reader
// leaves to the full parser: escapes, numbers with exponents or more than 20 digits before or
// after the point, prices of more than 15 digits, nesting deeper than 64); the caller parses
// those whole.
//
// With a filter, an element whose kind and symbol are read and whose symbol the filter does not
// follow is passed over from there on: the rest of it is checked as JSON only, and it is not put
// into `out`. A host that reads every message of a shared websocket pays little for the symbols
// of others. Every element of a followed symbol is read and put into `out` as without a filter.
struct SymbolFilter {
  const void* context = nullptr;
  bool (*follows)(const void* context, std::string_view symbol) = nullptr;
};
bool readPriceMessage(std::string_view message, std::vector<PriceElement>& out, SymbolFilter filter = {});

// A filter of `follows(symbol)`, which must outlive the read.
template <class Follows>
SymbolFilter symbolFilter(const Follows& follows) {
  return {&follows, [](const void* context, std::string_view symbol) {
            return static_cast<bool>((*static_cast<const Follows*>(context))(symbol));
          }};
}

// The records of a price element by the readers of prices.h (readRecord of a Quote or Trade),
// without the time's text: `time` carries it.
Quote quoteOf(const PriceElement& element);
Trade tradeOf(const PriceElement& element);

}  // namespace kavory
