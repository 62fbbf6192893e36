// The plugin's one process-wide state: built when the library loads, destroyed when it unloads.
// Only the host's thread changes it; entry points are never re-entered.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/trade_book.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/order.h"
#include "plugin/rest/order_counter.h"
#include "plugin/rest/pacing.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/response.h"

namespace kavory {

class KavoryClient;
class KavoryDataClient;
class MarketDataStream;
class Throttler;

// How login builds its services. The defaults are the machine-wide ones; tests name blocks of
// their own and pick the counter's day.
struct ServiceSetup {
  std::string orderCounterName = kOrderCounterName;
  OrderCounter::SecondsClock counterClock = nullptr;
  PauseFn pause = nullptr;  // the clients' waits; null: pauseWithProgress
};

// The parts of symbolList that one multi-symbol price request each asks for, and when each was
// last answered (rest_price_cache.h).
struct RestPriceTurn {
  // Before every time the clock reads, so that a part never answered is the oldest.
  static constexpr platform::MonotonicTime kNever = platform::MonotonicTime::min();
  std::string list;  // the symbolList the parts were cut from
  std::vector<std::string> parts;
  std::vector<platform::MonotonicTime> answeredAt;      // per part; kNever before its first answer
  std::unordered_map<std::string, std::size_t> partOf;  // symbol to part
  platform::MonotonicTime lastRefresh = kNever;         // of the last answered request
  std::unordered_set<std::string> served;               // symbols whose price was given from these answers
};

struct PluginContext {
  PluginContext();
  ~PluginContext();
  PluginContext(const PluginContext&) = delete;
  PluginContext& operator=(const PluginContext&) = delete;

  HostFunctions host;

  // Owned services, built by login. The clients hold the throttler's address, so it outlives them.
  std::unique_ptr<Throttler> throttler;
  std::unique_ptr<KavoryClient> client;
  std::unique_ptr<KavoryDataClient> dataClient;
  // The market-data stream; absent while prices come from REST only.
  std::unique_ptr<MarketDataStream> stream;
  ServiceSetup serviceSetup;

  // Order entry: set by broker commands, reset at every login.
  std::string orderText;
  TimeInForce timeInForce = TimeInForce::fok;
  // Shares per lot of the next order only (broker command 139); without it an order is sized
  // in its asset's lot amount (assetLotAmount).
  std::optional<double> nextOrderLotAmount;
  std::string symbol;

  // Prices. An asset is known by the address of the host's name text, not by its content.
  std::unordered_set<const char*> seenAssets;
  std::string symbolList;  // the seen symbols in order of first sight, joined by ","
  // Symbols subscribed on the stream whose store waits for its REST seed, in order; the seeds
  // are asked for together at the first price read of any of them (stream_subscription.h).
  std::vector<std::string> seedsDue;
  std::unordered_set<std::string> seedDue;
  Response<QuoteMap> lastQuotes;
  Response<TradeMap> lastTrades;
  RestPriceTurn quoteTurn;  // how the refreshes of lastQuotes take symbolList's parts in turn
  RestPriceTurn tradeTurn;
  platform::MonotonicTime lastRestPoll{};  // the last successful refresh of either
  // Where each symbol's last price given to the host came from, for the status line.
  struct PriceOrigin {
    bool fromStream = false;
    std::int64_t priceTime = 0;  // the price's own time, seconds since 1970; 0 when it had none
  };
  std::unordered_map<std::string, PriceOrigin> priceOrigins;
  // The symbols whose subscription the stream refused or left unanswered since login: they take
  // REST prices and are asked for again when their wait is over (stream_subscription.h).
  struct SubscriptionRetry {
    std::int64_t dueMillis = 0;   // ms since 1970 of the next try
    std::int64_t waitMillis = 0;  // the wait before it
  };
  std::unordered_map<std::string, SubscriptionRetry> subscriptionRetries;
  // The wall clock (ms since 1970) for what a time is: the status line, subscription retries.
  std::int64_t (*nowMillis)() = nullptr;
  // The clock of every wait and window: order waits, the price cache. Tests move their own.
  platform::MonotonicTime (*monotonicNow)() = &platform::MonotonicClock::now;

  // Every trade opened or looked up, by trade id, and every asset fetched; never cleared.
  std::unordered_map<std::int32_t, TradeRecord> trades;
  std::unordered_map<std::string, Asset> assets;
  bool assetListFetched = false;  // the seen symbols' assets were taken from the whole list since login

  // Destroys what the context owns, in the order the unload needs.
  void release();
};

PluginContext& context();

}  // namespace kavory
