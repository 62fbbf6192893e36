/*
 * Records per symbol which client pids want quotes and which want trades on one shared websocket,
 * and works out what the stream has to be told. add() returns what must be subscribed, remove()
 * and removeClient() what nobody uses any more, and streamSubscriptionMessages() turns such lists
 * into JSON of limited length. confirm() feeds the stream's replies back, which decides whether
 * add() asks again for a symbol that already has users.
 */
#include "subscription_book.h"

namespace velto::websocket {

namespace {

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

void appendList(std::string& out, std::string_view name, const std::vector<std::string>& symbols) {
  // An empty list is left out altogether, so the message names only the kinds it concerns.
  if (symbols.empty()) return;
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i != 0) out += ',';
    appendJsonString(out, symbols[i]);
  }
  out += ']';
}

std::string streamSubscriptionMessage(std::string_view action, const KindLists& lists) {
  std::string out = "{\"action\":";
  appendJsonString(out, action);
  appendList(out, "trades", lists.trades);
  appendList(out, "quotes", lists.quotes);
  out += '}';
  return out;
}

}  // namespace

// Adds the client to each symbol and returns what has to be asked of the stream: kinds that had no
// user yet, and kinds the stream has not confirmed.
KindLists SubscriptionBook::add(std::uint32_t pid, std::uint8_t kinds, const std::vector<std::string_view>& symbols) {
  KindLists fresh;
  for (const std::string_view symbol : symbols) {
    Users& users = symbols_[std::string(symbol)];
    if ((kinds & kQuotes) != 0) {
      // Tested before the insert, which would make the set non-empty. An unconfirmed symbol is
      // asked for again even if others hold it, so a request that came to nothing is repeated.
      if (users.quotes.empty() || !users.quotesConfirmed) fresh.quotes.emplace_back(symbol);
      users.quotes.insert(pid);
    }
    if ((kinds & kTrades) != 0) {
      if (users.trades.empty() || !users.tradesConfirmed) fresh.trades.emplace_back(symbol);
      users.trades.insert(pid);
    }
    // Looking the symbol up created an entry; if `kinds` held neither bit it has no users and must
    // not linger in the book.
    if (users.quotes.empty() && users.trades.empty()) symbols_.erase(std::string(symbol));
  }
  return fresh;
}

KindLists SubscriptionBook::remove(std::uint32_t pid, std::uint8_t kinds,
                                   const std::vector<std::string_view>& symbols) {
  KindLists unused;
  for (const std::string_view symbol : symbols) {
    const auto found = symbols_.find(std::string(symbol));
    if (found == symbols_.end()) continue;
    Users& users = found->second;
    // The order of the tests matters: the symbol is reported only if this call really removed the
    // pid and it was the last. Removing a client that never subscribed reports nothing.
    if ((kinds & kQuotes) != 0 && users.quotes.erase(pid) != 0 && users.quotes.empty())
      unused.quotes.emplace_back(symbol);
    if ((kinds & kTrades) != 0 && users.trades.erase(pid) != 0 && users.trades.empty())
      unused.trades.emplace_back(symbol);
    // Done last, because `users` refers into the entry and is dead once it is erased.
    if (users.quotes.empty() && users.trades.empty()) symbols_.erase(found);
  }
  return unused;
}

KindLists SubscriptionBook::removeClient(std::uint32_t pid) {
  KindLists unused;
  for (auto it = symbols_.begin(); it != symbols_.end();) {
    Users& users = it->second;
    if (users.quotes.erase(pid) != 0 && users.quotes.empty()) unused.quotes.push_back(it->first);
    if (users.trades.erase(pid) != 0 && users.trades.empty()) unused.trades.push_back(it->first);
    // erase() hands back the next entry, as the erased iterator can no longer be advanced.
    it = users.quotes.empty() && users.trades.empty() ? symbols_.erase(it) : std::next(it);
  }
  return unused;
}

// Takes `streamed` as the full list of what flows now, not as an addition: a symbol absent from it
// loses its confirmation, and the next add() asks for it again. A "*" in a list confirms that kind
// for every symbol.
void SubscriptionBook::confirm(const KindLists& streamed) {
  // The sets hold views into `streamed`, which outlives them here.
  const std::unordered_set<std::string_view> quotes(streamed.quotes.begin(), streamed.quotes.end());
  const std::unordered_set<std::string_view> trades(streamed.trades.begin(), streamed.trades.end());
  for (auto& [symbol, users] : symbols_) {
    users.quotesConfirmed = quotes.count(symbol) != 0 || quotes.count("*") != 0;
    users.tradesConfirmed = trades.count(symbol) != 0 || trades.count("*") != 0;
  }
}

KindLists SubscriptionBook::all() const {
  KindLists lists;
  for (const auto& [symbol, users] : symbols_) {
    if (!users.quotes.empty()) lists.quotes.push_back(symbol);
    if (!users.trades.empty()) lists.trades.push_back(symbol);
  }
  return lists;
}

std::uint8_t SubscriptionBook::kindsOf(std::string_view symbol) const {
  const auto found = symbols_.find(std::string(symbol));
  if (found == symbols_.end()) return 0;
  return static_cast<std::uint8_t>((found->second.quotes.empty() ? 0 : kQuotes) |
                                   (found->second.trades.empty() ? 0 : kTrades));
}

std::vector<std::pair<std::string, std::uint32_t>> SubscriptionBook::clientCounts() const {
  std::vector<std::pair<std::string, std::uint32_t>> counts;
  counts.reserve(symbols_.size());
  for (const auto& [symbol, users] : symbols_) {
    // Counts clients, not subscriptions: with quotes held by pids 1 and 2 and trades by 2 and 3,
    // the result is 2 + 1 = 3.
    std::size_t count = users.quotes.size();
    for (const std::uint32_t pid : users.trades) count += users.quotes.count(pid) == 0 ? 1 : 0;
    counts.emplace_back(symbol, static_cast<std::uint32_t>(count));
  }
  return counts;
}

// Splits the lists into messages of at most `longest` bytes by adding up sizes beforehand instead
// of building each message to measure it. Trades go first, and a message may hold the last trades
// together with the first quotes.
std::vector<std::string> streamSubscriptionMessages(std::string_view action, const KindLists& lists,
                                                    std::size_t longest) {
  std::vector<std::string> messages;
  KindLists part;
  std::size_t length = 0;
  const auto flush = [&] {
    if (part.empty()) return;
    messages.push_back(streamSubscriptionMessage(action, part));
    part = {};
    length = 0;
  };
  // The frame of a message with both lists, and what one symbol adds (escaping aside).
  const std::size_t frame = streamSubscriptionMessage(action, {{"x"}, {"x"}}).size() - 6;
  const auto take = [&](const std::string& symbol, std::vector<std::string> KindLists::*list) {
    std::string quoted;
    appendJsonString(quoted, symbol);
    // The extra byte is the comma, counted for the first symbol too, so the sum never falls short
    // of the real length. With `longest` at 60, AAPL costs 7: two such symbols fill 46 + 14 = 60,
    // and a third starts a new message.
    const std::size_t added = quoted.size() + 1;
    // A symbol too long even for a message of its own is left out, which keeps the limit for all
    // messages returned.
    if (frame + added > longest) return;
    if (frame + length + added > longest) flush();
    (part.*list).push_back(symbol);
    length += added;
  };
  for (const std::string& symbol : lists.trades) take(symbol, &KindLists::trades);
  for (const std::string& symbol : lists.quotes) take(symbol, &KindLists::quotes);
  // Sends off the last, partly filled message; with nothing collected it adds none, so empty lists
  // give no messages.
  flush();
  return messages;
}

}  // namespace velto::websocket
