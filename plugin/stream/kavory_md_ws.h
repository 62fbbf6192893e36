// The brokerage's market-data stream through the websocket proxy: opens and authenticates the
// stream, subscribes symbols, and keeps each symbol's newest quotes and trades where the host's
// thread reads them without waiting. Made of a proxy link (no thread), the reader that runs the
// link's read loop, and the reader's side of the stream, which handles the messages.
//
// Threading contract:
// - MarketDataStream's operations run on the host's thread and are the only code here that
//   calls the host. The reader handles every message and calls no host function: what the host
//   must hear of (a message to show, a close after too many errors, a subscription's answer) it
//   posts to a queue that the host's thread drains at its next operation. A slow host callback
//   therefore never holds the reader, and stopping the reader is a short wait.
// - `state` is the reader's: it moves it by compare-and-set from the state it saw, so that what
//   the host's thread set meanwhile (ClosedByUser at logout, Opening) is never overwritten; the
//   host's thread sets only Opening (an open begins) and ClosedByUser (logout).
// - One lock serialises every search and change of the symbol map and of the key, which the
//   reader reads to answer a greeting; it is never held while a store is written or read.
// - A symbol's stores are co-owned by the map and by the reader's copy of it, so removing the
//   symbol never frees a store that is being written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The kept fields, listed once for both directions: `copy(from, to)` for each pair.
template <class QuoteT, class StoredT, class Copy>
void eachStoredField(QuoteT& quote, StoredT& stored, Copy copy) {
  if constexpr (requires { quote.ap; }) {
    copy(quote.ap, stored.ap);
    copy(quote.as, stored.as);
    copy(quote.bp, stored.bp);
    copy(quote.bs, stored.bs);
  } else {
    copy(quote.p, stored.p);
    copy(quote.s, stored.s);
  }
  copy(quote.time, stored.time);
}
template <class Stored, class Record>
Stored storedOf(const Record& record) {
  Stored stored;
  eachStoredField(record, stored, [](const auto& from, auto& to) { to = from; });
  return stored;
}
template <class Record, class Stored>
Record recordOf(const Stored& stored) {
  Record record;
  eachStoredField(record, stored, [](auto& to, const auto& from) { to = from; });
  return record;
}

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

class KavoryMdWs final : public MarketDataStream {
 public:
  // `settings` (the price type and the data plan) are the owner's, read at each subscription: a
  // broker command changes the price type.
  KavoryMdWs(HostErrorFn hostError, HostProgressFn hostProgress, const ServiceSettings& settings,
             velto::websocket::ProxyClientSetup setup = {});
  ~KavoryMdWs() override;

  // MarketDataStream
  StreamState state() const override { return state_.load(std::memory_order_acquire); }
  void setEndpoint(const std::string& url, const std::string& key, const std::string& secret) override;
  bool open() override;
  bool heldElsewhere() const override { return heldElsewhere_.load(std::memory_order_acquire); }
  void ensureOpen() override;
  void closeByUser() override;
  bool hasSubscription(const std::string& symbol) const override;
  std::vector<std::string> subscribedSymbols() const override;
  void clearSubscriptions() override;
  bool subscribe(const std::string& symbol, bool force) override;
  void unsubscribe(const std::vector<std::string>& symbols) override;
  std::optional<Quote> latestQuote(const std::string& symbol) override;
  std::optional<Trade> latestTrade(const std::string& symbol) override;
  void storeQuote(const std::string& symbol, const Quote& quote) override;
  void storeTrade(const std::string& symbol, const Trade& trade) override;

  // Shows what the reader posted and carries out the close it asked for; every operation above
  // begins with it.
  void deliverEvents();
  std::uint32_t wsId() const { return wsId_.load(std::memory_order_acquire); }
  std::uint32_t serverPid() const { return link_.serverPid(); }
  std::string url() const;

 private:
  // What the reader posts for the host's thread.
  struct Event {
    enum class Kind : std::uint8_t { Show, CloseAfterErrors, SubscriptionReply } kind;
    std::string text;        // the message to show, or the subscription reply's whole message
    std::uint32_t wsId = 0;  // the websocket to close
  };
  class Reader;

  void post(Event event);
  void reopen();
  // Until the state is `target` or Closed, the time runs out or the host asks to abort.
  void waitForState(StreamState target, std::chrono::milliseconds timeout);
  // Until a subscription reply lists the pending symbol (true), the websocket closes, the time
  // runs out or the host asks to abort.
  bool waitForConfirmation(std::chrono::milliseconds timeout);
  void closeWebsocket();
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
  // Brings the reader's copy of the symbol map up to date; call with every change of the map.
  void symbolsChanged() { symbolsVersion_.fetch_add(1, std::memory_order_release); }
  // Moves from the state it finds to `to` unless `keep` holds for that state; false when it
  // kept the state.
  bool moveStateUnless(bool (*keep)(StreamState), StreamState to);

  velto::websocket::HostErrorFn hostError_;
  velto::websocket::HostProgressFn hostProgress_;
  const ServiceSettings& settings_;

  std::atomic<StreamState> state_{StreamState::Closed};
  std::atomic<std::uint32_t> wsId_{0};
  // The stream refused this key's connection as one too many (406): another program or machine
  // holds it. Set by the reader, cleared once a connection authenticates.
  std::atomic<bool> heldElsewhere_{false};
  std::atomic<bool> heldElsewhereShown_{false};

  // The host's thread's: when a stream held elsewhere is tried again and the pause before, and
  // the symbol whose subscription waits for the brokerage's reply.
  platform::MonotonicTime retryAt_{};
  std::chrono::milliseconds retryPause_{};
  std::string pendingSymbol_;
  bool confirmed_ = false;

  mutable std::mutex mutex_;  // guards the four below
  std::string key_;
  std::string secret_;
  std::string url_;
  std::unordered_map<std::string, std::shared_ptr<SymbolFeed>> subscriptions_;
  std::atomic<std::uint64_t> symbolsVersion_{1};

  std::mutex eventsMutex_;  // guards events_; held only to add or take
  std::vector<Event> events_;
  std::atomic<bool> eventsWaiting_{false};

  // Declared last, so that the reader stops first and the link outlives it.
  velto::websocket::VeltoWebsocketProxyClient link_;
  std::unique_ptr<Reader> reader_;
  velto::websocket::ProxyReader thread_;
};

// The plugin context's stream.
std::unique_ptr<MarketDataStream> makeKavoryStream(HostErrorFn hostError, HostProgressFn hostProgress,
                                                   const ServiceSettings& settings,
                                                   velto::websocket::ProxyClientSetup setup = {});

}  // namespace kavory
