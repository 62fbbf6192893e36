// A market-data stream that the entry point tests script: its state, which subscriptions it
// confirms, and the prices it holds; it records what the plugin asked of it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/core/plugin_context.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory::testing {

class FakeStream : public MarketDataStream {
 public:
  struct Log {
    std::vector<std::string> events;  // "subscribe AAPL", "unsubscribe AAPL", "open", "close", ...
    std::string url, key, secret;
  };

  // The log outlives the stream, which the plugin may destroy.
  explicit FakeStream(Log& log, StreamState state = StreamState::Authenticated) : log_(log), state_(state) {}

  StreamState state() const override { return state_; }
  // What the stream's reader would do: authenticate, or lose the websocket.
  void moveTo(StreamState s) { state_ = s; }
  void setEndpoint(const std::string& url, const std::string& key, const std::string& secret) override {
    log_.url = url;
    log_.key = key;
    log_.secret = secret;
  }
  bool open() override {
    log_.events.push_back("open");
    if (opens) state_ = StreamState::Authenticated;
    return opens;
  }
  // Notes the reopen a closed stream would try; the state stays what the test set.
  void ensureOpen() override {
    if (state_ == StreamState::Closed) log_.events.push_back("reopen");
  }
  void closeByUser() override {
    log_.events.push_back("close by user");
    state_ = StreamState::ClosedByUser;
  }

  bool hasSubscription(const std::string& symbol) const override { return entries_.count(symbol) != 0; }
  std::vector<std::string> subscribedSymbols() const override { return {entries_.begin(), entries_.end()}; }
  void clearSubscriptions() override { entries_.clear(); }

  bool subscribe(const std::string& symbol, bool force) override {
    log_.events.push_back("subscribe " + symbol + (force ? " force" : ""));
    if (refused.count(symbol)) return false;
    entries_.insert(symbol);
    if (closesWhileSubscribing.count(symbol)) {
      state_ = StreamState::Closed;
      return false;
    }
    return true;
  }
  void unsubscribe(const std::vector<std::string>& symbols) override {
    std::string joined;
    for (const std::string& symbol : symbols) joined += (joined.empty() ? "" : ",") + symbol;
    log_.events.push_back("unsubscribe " + joined);
  }

  std::optional<Quote> latestQuote(const std::string& symbol) override {
    auto it = quotes.find(symbol);
    return it == quotes.end() ? std::nullopt : std::optional<Quote>(it->second);
  }
  std::optional<Trade> latestTrade(const std::string& symbol) override {
    auto it = trades.find(symbol);
    return it == trades.end() ? std::nullopt : std::optional<Trade>(it->second);
  }
  void storeQuote(const std::string& symbol, const Quote& quote) override {
    log_.events.push_back("storeQuote " + symbol);
    if (entries_.count(symbol)) quotes[symbol] = quote;
  }
  void storeTrade(const std::string& symbol, const Trade& trade) override {
    log_.events.push_back("storeTrade " + symbol);
    if (entries_.count(symbol)) trades[symbol] = trade;
  }

  bool opens = true;
  std::set<std::string> refused;
  std::set<std::string> closesWhileSubscribing;  // the websocket closes before the answer
  std::map<std::string, Quote> quotes;
  std::map<std::string, Trade> trades;

 private:
  Log& log_;
  StreamState state_;
  std::set<std::string> entries_;
};

// Makes a new fake stream the plugin's; it records into `log`, which outlives it.
inline FakeStream& installFakeStream(FakeStream::Log& log, StreamState state) {
  auto stream = std::make_unique<FakeStream>(log, state);
  FakeStream& installed = *stream;
  context().stream = std::move(stream);
  return installed;
}

}  // namespace kavory::testing
