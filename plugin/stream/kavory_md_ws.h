// The brokerage's market-data stream through the websocket proxy: opens and authenticates the
// stream, subscribes symbols, and keeps each symbol's newest quotes and trades where the host's
// thread reads them without waiting.
//
// Threading contract:
// - MarketDataStream's operations run on the host's thread; the WebsocketProxyCallback
//   operations, hence all message handling, on the proxy client's reader thread.
// - `state` and `wsId` are atomics that both threads write. The reader thread changes the state
//   only in one compare-and-set step from the state it saw, so that what the host's thread set
//   meanwhile (ClosedByUser at logout) is never overwritten.
// - One lock serialises every search and change of the symbol map, the pending symbol and the
//   endpoint (url, key, secret), which a reader thread left running after a close that timed
//   out reads while a new login sets it; it is never held while a store is written or read. A
//   price read copies the newest whole value out of the symbol's store.
// - A symbol's stores are co-owned by the map and by a reader thread that is writing into them,
//   so removing the symbol never frees a store that is being written.
// - Must be owned by a std::shared_ptr (see VeltoWebsocketProxyClient); makeKavoryStream builds
//   the plugin context's hold on one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/rest/service_settings.h"
#include "plugin/stream/market_data_stream.h"
#include "plugin/stream/newest_value.h"
#include "plugin/stream/stream_messages.h"
#include "plugin/stream/velto_websocket_proxy_client.h"
#include "plugin/stream/websocket_proxy_callback.h"

namespace kavory {

using velto::websocket::HostErrorFn;
using velto::websocket::HostProgressFn;

// What a symbol's stores keep of a quote and of a trade: the prices and sizes, and the time
// the record carries (seconds since 1970, 0 when it had none), which the status line ages.
struct StoredQuote {
  double ap = 0;
  double bp = 0;
  std::int32_t as = 0;
  std::int32_t bs = 0;
  std::int64_t time = 0;
};
struct StoredTrade {
  double p = 0;
  std::int32_t s = 0;
  std::int32_t unused = 0;
  std::int64_t time = 0;
};

// One subscribed symbol's newest prices. A few hundred bytes, so that a host following
// thousands of symbols holds them all.
struct SymbolFeed {
  NewestValue<StoredTrade> trades;
  NewestValue<StoredQuote> quotes;
  bool tradesSubscribed = false;  // the host's thread's
  bool quotesSubscribed = false;
  // The proxy answered that another client streams the symbol: which kinds stream is theirs to
  // say, so no seed is taken; a seed of a kind that never streams would pass for live for ever.
  bool sharedSubscription = false;
};

class KavoryMdWs : public velto::websocket::VeltoWebsocketProxyClient,
                   public velto::websocket::WebsocketProxyCallback,
                   public MarketDataStream {
 public:
  // `settings` (the price type and the data plan) are the owner's, read at each subscription.
  KavoryMdWs(HostErrorFn hostError, HostProgressFn hostProgress, const ServiceSettings& settings,
             velto::websocket::ProxyClientSetup setup = {});

  // MarketDataStream
  StreamState state() const override { return state_.load(std::memory_order_acquire); }
  void setState(StreamState state) override { state_.store(state, std::memory_order_release); }
  void setEndpoint(const std::string& url, const std::string& key, const std::string& secret) override;
  bool open() override;
  bool heldElsewhere() const override { return heldElsewhere_.load(std::memory_order_acquire); }
  void closeWebsocket() override;
  bool hasSubscription(const std::string& symbol) const override;
  std::vector<std::string> subscribedSymbols() const override;
  void clearSubscriptions() override;
  bool subscribe(const std::string& symbol, bool force) override;
  void unsubscribe(const std::vector<std::string>& symbols) override;
  std::optional<Quote> latestQuote(const std::string& symbol) override;
  std::optional<Trade> latestTrade(const std::string& symbol) override;
  void storeQuote(const std::string& symbol, const Quote& quote) override;
  void storeTrade(const std::string& symbol, const Trade& trade) override;

  // Opens again after the stream was closed and resubscribes every symbol.
  void reopen();
  // Waits until the state is `target` or Closed, the time runs out or the host asks to abort;
  // the milliseconds waited.
  std::uint64_t waitForState(StreamState target, std::uint64_t timeoutMs);
  std::uint32_t wsId() const { return wsId_.load(std::memory_order_acquire); }
  std::string url() const;

  // WebsocketProxyCallback
  void onReset() override;
  void onWsOpened(std::uint32_t ws_id) override;
  void onWsClosed(std::uint32_t ws_id) override;
  void onWsError(std::uint32_t ws_id, const char* text, std::uint32_t length) override;
  void onWsData(std::uint32_t ws_id, const char* data, std::uint32_t length, std::uint32_t remaining) override;

 private:
  const ServiceSettings& settings_;
  std::shared_ptr<SymbolFeed> feedOf(const std::string& symbol) const;
  // The kinds the price type and the data plan ask for (StreamKind bits).
  std::uint8_t wantedKinds() const;
  // Asks the proxy for `kinds` of the symbols (which fit one request) and waits for the
  // brokerage's confirmation; false without it, and without a proxy answer their entries go.
  bool requestSubscription(const std::vector<std::string>& symbols,
                           const std::vector<std::shared_ptr<SymbolFeed>>& feeds, std::uint8_t kinds);
  // After a reopen: every symbol again, in a few requests.
  void resubscribeAll();
  void dropStoredPrices();
  // A new, empty feed for `symbol`, with nothing subscribed yet.
  std::shared_ptr<SymbolFeed> freshFeed(const std::string& symbol);
  // The message collected in `buffer_`; a message of quotes and trades alone goes to storePrices
  // unless `pricesFirst` is false (it was tried already).
  void handleMessage(std::uint32_t ws_id, bool pricesFirst);
  // Stores the prices of a message of quotes and trades only, reading only those of followed
  // symbols; false, having stored nothing, for any other message.
  bool storePrices(std::string_view text);
  // Brings the reader's copy of the symbol map up to date; call with every change of the map.
  void symbolsChanged() { symbolsVersion_.fetch_add(1, std::memory_order_release); }
  void countError(std::uint32_t ws_id);
  bool confirmedBy(const json::Value& reply);
  // Moves from the state it finds to `to` unless `keep` holds for that state; false when it
  // kept the state. Each thread moves on from the state it saw: the reader's Closed, or
  // logout's ClosedByUser, is never written over by the host's thread, nor the reverse.
  bool moveStateUnless(bool (*keep)(StreamState), StreamState to);

  std::atomic<std::uint32_t> wsId_{0};
  // The stream refused this key's connection as one too many (406): another program or machine
  // holds it. Set by the reader thread, cleared once a connection authenticates.
  std::atomic<bool> heldElsewhere_{false};
  std::atomic<bool> heldElsewhereShown_{false};
  // The host's thread's: when a stream held elsewhere is tried again, and the pause before.
  std::uint64_t retryAt_ = 0;
  std::uint64_t retryPauseMs_ = 0;
  std::atomic<StreamState> state_{StreamState::Closed};
  std::string buffer_;          // the reader thread's: the parts of one message so far
  std::uint32_t errorCount_ = 0;  // the reader thread's

  mutable std::mutex mutex_;  // guards the five below
  std::string key_;
  std::string secret_;
  std::string url_;
  std::string pendingSymbol_;
  std::unordered_map<std::string, std::shared_ptr<SymbolFeed>> subscriptions_;

  // The reader thread's copy of the map, taken anew only after the map changed: a message's
  // symbols are looked up without the lock. Co-owns the feeds as the map does.
  struct SymbolHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view symbol) const { return std::hash<std::string_view>{}(symbol); }
  };
  std::atomic<std::uint64_t> symbolsVersion_{1};
  std::uint64_t followedVersion_ = 0;  // the reader thread's, as the two below
  std::unordered_map<std::string, std::shared_ptr<SymbolFeed>, SymbolHash, std::equal_to<>> followed_;
  std::vector<PriceElement> elements_;
};

// The plugin context's stream: a KavoryMdWs that its reader thread co-owns, shut down when the
// context lets go of it.
std::unique_ptr<MarketDataStream> makeKavoryStream(HostErrorFn hostError, HostProgressFn hostProgress,
                                                   const ServiceSettings& settings,
                                                   velto::websocket::ProxyClientSetup setup = {});

}  // namespace kavory
