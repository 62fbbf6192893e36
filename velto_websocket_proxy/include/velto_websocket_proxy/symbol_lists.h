// The symbols of a subscription record: its tail lists them separated by ','. A brokerage
// symbol holds letters, digits, '.', '/' and '-', never a ','.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"

namespace velto::websocket {

// The longest tail a subscription record can carry.
inline constexpr std::size_t kMaxSymbolListLength = ByteQueue::max_record_elements - sizeof(SubscribeMessage);

// The symbols as tails of as few records as they fit in, in their order. A symbol that is
// empty, holds a ',' or is longer than kMaxSymbolLength is left out.
inline std::vector<std::string> symbolLists(const std::vector<std::string>& symbols) {
  std::vector<std::string> lists;
  for (const std::string& symbol : symbols) {
    if (symbol.empty() || symbol.size() > kMaxSymbolLength || symbol.find(',') != std::string::npos) continue;
    if (lists.empty() || lists.back().size() + 1 + symbol.size() > kMaxSymbolListLength) {
      lists.emplace_back(symbol);
    } else {
      lists.back() += ',';
      lists.back() += symbol;
    }
  }
  return lists;
}

// The symbols of a tail, without empty ones, each at most kMaxSymbolLength long (longer ones
// are left out).
inline std::vector<std::string_view> splitSymbols(std::string_view list) {
  std::vector<std::string_view> symbols;
  while (!list.empty()) {
    const std::size_t end = list.find(',');
    const std::string_view symbol = list.substr(0, end);
    if (!symbol.empty() && symbol.size() <= kMaxSymbolLength) symbols.push_back(symbol);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return symbols;
}

}  // namespace velto::websocket
