// Who streams what on one shared websocket: for each symbol and kind (quotes, trades) the
// clients that asked for it, and whether the stream confirmed it. The stream is asked for a
// kind of a symbol when its first client comes, or again while no reply confirmed it, and told
// to stop when its last one leaves; a client's kinds leave with it.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velto_websocket_proxy/proxy_protocol.h"

namespace velto::websocket {

// Symbols per kind, in the order they were named: what to (un)subscribe on the stream.
struct KindLists {
  std::vector<std::string> quotes;
  std::vector<std::string> trades;
  bool empty() const { return quotes.empty() && trades.empty(); }
};

class SubscriptionBook {
 public:
  // `pid` uses `kinds` (StreamKind bits) of `symbols`; the kinds of symbols that no client
  // used before or that the stream has not confirmed yet: those to ask the stream for.
  KindLists add(std::uint32_t pid, std::uint8_t kinds, const std::vector<std::string_view>& symbols);
  // `pid` no longer uses `kinds` of `symbols`; the kinds of symbols that no client uses now.
  KindLists remove(std::uint32_t pid, std::uint8_t kinds, const std::vector<std::string_view>& symbols);
  // Everything `pid` used; what no client uses now.
  KindLists removeClient(std::uint32_t pid);

  // The stream's reply listed everything it streams now: what it lists is in place, the rest
  // is not.
  void confirm(const KindLists& streamed);
  // Every kind of every symbol that a client uses.
  KindLists all() const;

  // The StreamKind bits of `symbol` that any client uses.
  std::uint8_t kindsOf(std::string_view symbol) const;
  std::size_t symbolCount() const { return symbols_.size(); }
  // Each symbol with the number of clients that use any kind of it.
  std::vector<std::pair<std::string, std::uint32_t>> clientCounts() const;

 private:
  struct Users {
    std::unordered_set<std::uint32_t> quotes;
    std::unordered_set<std::uint32_t> trades;
    bool quotesConfirmed = false;
    bool tradesConfirmed = false;
  };
  std::unordered_map<std::string, Users> symbols_;
};

// The stream's messages for `action` ("subscribe", "unsubscribe") of these lists, each
// {"action":...,"trades":[...],"quotes":[...]} with an empty list left out, and each at most
// `longest` bytes long (a symbol that alone would not fit is left out); none for empty lists.
std::vector<std::string> streamSubscriptionMessages(std::string_view action, const KindLists& lists,
                                                    std::size_t longest);

}  // namespace velto::websocket
