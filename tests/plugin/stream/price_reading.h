// The quotes and trades of a stream message read two ways, for comparing them: by the stream's
// own price reader (readPriceMessage) and by the full parser with the REST record readers,
// which the stream client falls back to for every message the price reader leaves.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plugin/rest/json_members.h"
#include "plugin/rest/prices.h"
#include "plugin/stream/stream_messages.h"

namespace kavory::testing {

// What a symbol's store keeps of one quote (price, price2 = ask, bid; size, size2 = ask, bid
// sizes) or trade (price, size).
struct PriceRead {
  bool trade = false;
  std::string symbol;
  double price = 0, price2 = 0;
  std::int32_t size = 0, size2 = 0;
  std::int64_t time = 0;
  bool operator==(const PriceRead& o) const {
    return std::tie(trade, symbol, price, price2, size, size2, time) ==
           std::tie(o.trade, o.symbol, o.price, o.price2, o.size, o.size2, o.time);
  }
};

inline PriceRead priceReadOf(bool trade, std::string symbol, const Quote& q, const Trade& t) {
  return trade ? PriceRead{true, std::move(symbol), t.p, 0, t.s, 0, t.time}
               : PriceRead{false, std::move(symbol), q.ap, q.bp, q.as, q.bs, q.time};
}

// By the price reader: none when it leaves the message to the full parser. With `follows`, the
// reader passes over the symbols it does not follow.
inline std::optional<std::vector<PriceRead>> readByPriceReader(
    std::string_view message, const std::function<bool(std::string_view)>& follows = nullptr) {
  std::vector<PriceElement> elements;
  if (!readPriceMessage(message, elements, follows ? symbolFilter(follows) : SymbolFilter{})) return std::nullopt;
  std::vector<PriceRead> out;
  for (const PriceElement& e : elements)
    out.push_back(
        priceReadOf(e.trade, std::string(e.symbol), e.trade ? Quote{} : quoteOf(e), e.trade ? tradeOf(e) : Trade{}));
  return out;
}

// By the full parser, as the stream client reads a message it parses whole: none when it does
// not parse or is not an array; `others` tells whether an element of another kind was in it.
inline std::optional<std::vector<PriceRead>> readByFullParser(std::string_view message, bool& others) {
  others = false;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(message.data(), message.size());
  if (document.HasParseError() || !document.IsArray()) return std::nullopt;
  std::vector<PriceRead> out;
  for (const json::Value& element : document.GetArray()) {
    const json::Value* kind = json::member(element, "T");
    const std::string_view text = kind && kind->IsString() ? json::textOf(*kind) : std::string_view{};
    if (text.empty()) continue;
    if (text != "q" && text != "t") {
      others = true;
      continue;
    }
    std::string symbol;
    json::readText(element, "S", symbol);
    Quote quote;
    Trade trade;
    if (text == "t")
      readRecord(element, trade);
    else
      readRecord(element, quote);
    out.push_back(priceReadOf(text == "t", std::move(symbol), quote, trade));
  }
  return out;
}

}  // namespace kavory::testing

namespace kavory::testing {

// The reads of the symbols `follows` follows, in order.
inline std::vector<PriceRead> followedOnly(const std::vector<PriceRead>& reads,
                                           const std::function<bool(std::string_view)>& follows) {
  std::vector<PriceRead> out;
  for (const PriceRead& read : reads)
    if (follows(read.symbol)) out.push_back(read);
  return out;
}

}  // namespace kavory::testing
