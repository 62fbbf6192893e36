// BrokerAsset: subscribes an asset at first sight and, on every later call, gives the host its
// current price, spread and lot amount.
//
// Prices come from the market-data stream while it is authenticated and holds the symbol, else
// from the multi-symbol REST cache, else from a request for the symbol alone.
#include <optional>
#include <string>

#include "plugin/core/asset_cache.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/rest_price_cache.h"
#include "plugin/core/stream_subscription.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

constexpr int kFailed = 0;
constexpr int kDone = 1;

struct PriceOutputs {
  double* price;
  double* spread;
};

void firstSight(PluginContext& ctx, const char* asset) {
  if (!ctx.seenAssets.insert(asset).second) return;
  const std::string symbol = asset;
  showError("Subscribe " + symbol);
  if (!ctx.symbolList.empty()) ctx.symbolList += ",";
  ctx.symbolList += symbol;

  if (!ctx.stream || !isAuthenticated(ctx.stream->state()) || ctx.stream->hasSubscription(symbol)) return;
  if (subscribeAndSeed(ctx, symbol)) return;
  showError("Failed to subscribe " + symbol + " from Websocket. Price will be polled from REST API.");
  // A websocket that closed meanwhile reopens on the next price read, and asks for the symbol
  // again then; any other refusal costs this symbol alone, which is asked for again later.
  if (ctx.stream->state() != StreamState::Closed) noteRefusedSubscription(ctx, symbol);
}

void writeQuote(const Quote& quote, PriceOutputs out) {
  if (priceMissing(quote)) return;
  *out.price = quote.ap;
  // Without a bid the spread would be the whole price, and the host's bid 0.
  if (out.spread && !priceMissing(quote.bp)) *out.spread = quote.ap - quote.bp;
}

// A trade without price leaves the host's price as it was, as a quote without ask does: 0 would
// be taken for a live price.
void writeTrade(const Trade& trade, PriceOutputs out) {
  if (!priceMissing(trade)) *out.price = trade.p;
}

bool streamLive(const PluginContext& ctx) { return ctx.stream && isAuthenticated(ctx.stream->state()); }

void noteOrigin(PluginContext& ctx, const std::string& symbol, bool fromStream, std::int64_t priceTime) {
  ctx.priceOrigins[symbol] = {fromStream, priceTime};
}

int priceFromTrades(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  if (streamLive(ctx))
    if (const std::optional<Trade> trade = ctx.stream->latestTrade(symbol)) {
      writeTrade(*trade, out);  // a stream trade without price is not asked for over REST
      noteOrigin(ctx, symbol, true, trade->time);
      return kDone;
    }
  if (!refreshLastTrades(ctx, symbol)) return kFailed;
  if (auto it = ctx.lastTrades.value.find(symbol); it != ctx.lastTrades.value.end()) {
    writeTrade(it->second, out);
    noteOrigin(ctx, symbol, false, it->second.time);
    return kDone;
  }
  Response<LatestTrade> alone = ctx.dataClient->getLastTrade(symbol);
  if (!alone.succeeded()) {
    showError("Failed to get lastTrade " + symbol + " error: " + alone.message);
    return kFailed;
  }
  writeTrade(alone.value.trade, out);
  noteOrigin(ctx, symbol, false, alone.value.trade.time);
  return kDone;
}

int priceFromQuotes(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  if (streamLive(ctx))
    if (const std::optional<Quote> quote = ctx.stream->latestQuote(symbol)) {
      writeQuote(*quote, out);  // a stream quote without price is not asked for over REST
      noteOrigin(ctx, symbol, true, quote->time);
      return kDone;
    }
  if (!refreshLastQuotes(ctx, symbol)) return kFailed;
  if (auto it = ctx.lastQuotes.value.find(symbol); it != ctx.lastQuotes.value.end()) {
    writeQuote(it->second, out);
    noteOrigin(ctx, symbol, false, it->second.time);
    return kDone;
  }
  Response<LatestQuote> alone = ctx.dataClient->getLastQuote(symbol);
  if (!alone.succeeded()) {
    showError("Failed to get lastQuote " + symbol + " error: " + alone.message);
    return kFailed;
  }
  writeQuote(alone.value.quote, out);
  noteOrigin(ctx, symbol, false, alone.value.quote.time);
  return kDone;
}

void writeTail(PluginContext& ctx, const std::string& symbol, double* lotAmount, double* rollLong,
               double* rollShort) {
  if (lotAmount) {
    Status failure;
    const Asset* known = knownAsset(ctx, symbol, failure);
    *lotAmount = known ? lotAmountOf(*known) : 1.0;
  }
  if (rollLong) *rollLong = 0.0;
  if (rollShort) *rollShort = 0.0;
}

int pollAsset(char* asset, double* price, double* spread, double* lotAmount, double* rollLong, double* rollShort) {
  PluginContext& ctx = context();
  if (!asset || !ctx.client || !ctx.dataClient) return kFailed;
  firstSight(ctx, asset);
  if (!price) return kDone;

  const std::string symbol = asset;
  retryRefusedSubscription(ctx, symbol);
  // A stream that lost its websocket reopens (and resubscribes) here; this price still comes
  // from REST.
  if (ctx.stream) ctx.stream->ensureOpen();
  if (streamLive(ctx)) seedDueStores(ctx, symbol);
  const PriceOutputs out{price, spread};
  const int result = settings().priceType == 2 ? priceFromTrades(ctx, symbol, out) : priceFromQuotes(ctx, symbol, out);
  if (result == kFailed) return kFailed;
  writeTail(ctx, symbol, lotAmount, rollLong, rollShort);
  return kDone;
}

}  // namespace
}  // namespace kavory

extern "C" int BrokerAsset(char* asset, double* price, double* spread, double*, double*, double*, double* lotAmount,
                           double*, double* rollLong, double* rollShort) {
  return kavory::guarded(0, [&] { return kavory::pollAsset(asset, price, spread, lotAmount, rollLong, rollShort); });
}
