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

// Where one kind of price is kept: in the stream, in the multi-symbol REST cache, and in the
// answer to a request for the symbol alone; and how it is written for the host.
struct TradeSource {
  static constexpr const char* kName = "lastTrade";
  static std::optional<Trade> streamed(PluginContext& ctx, const std::string& symbol) {
    return ctx.stream->latestTrade(symbol);
  }
  static bool refresh(PluginContext& ctx, const std::string& symbol) { return refreshLastTrades(ctx, symbol); }
  static const TradeMap& cached(const PluginContext& ctx) { return ctx.lastTrades.value; }
  static Response<LatestTrade> alone(PluginContext& ctx, const std::string& symbol) {
    return ctx.dataClient->getLastTrade(symbol);
  }
  static const Trade& of(const LatestTrade& answer) { return answer.trade; }
  static void write(const Trade& trade, PriceOutputs out) { writeTrade(trade, out); }
};

struct QuoteSource {
  static constexpr const char* kName = "lastQuote";
  static std::optional<Quote> streamed(PluginContext& ctx, const std::string& symbol) {
    return ctx.stream->latestQuote(symbol);
  }
  static bool refresh(PluginContext& ctx, const std::string& symbol) { return refreshLastQuotes(ctx, symbol); }
  static const QuoteMap& cached(const PluginContext& ctx) { return ctx.lastQuotes.value; }
  static Response<LatestQuote> alone(PluginContext& ctx, const std::string& symbol) {
    return ctx.dataClient->getLastQuote(symbol);
  }
  static const Quote& of(const LatestQuote& answer) { return answer.quote; }
  static void write(const Quote& quote, PriceOutputs out) { writeQuote(quote, out); }
};

// The price of `symbol` from the first of its source's places that has it.
template <class Source>
int priceFrom(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  if (streamLive(ctx))
    if (const auto streamed = Source::streamed(ctx, symbol)) {
      Source::write(*streamed, out);  // a stream price without value is not asked for over REST
      noteOrigin(ctx, symbol, true, streamed->time);
      return kDone;
    }
  if (!Source::refresh(ctx, symbol)) return kFailed;
  const auto& cached = Source::cached(ctx);
  if (auto it = cached.find(symbol); it != cached.end()) {
    Source::write(it->second, out);
    noteOrigin(ctx, symbol, false, it->second.time);
    return kDone;
  }
  const auto alone = Source::alone(ctx, symbol);
  if (!alone.succeeded()) {
    showError(std::string("Failed to get ") + Source::kName + " " + symbol + " error: " + alone.message);
    return kFailed;
  }
  Source::write(Source::of(alone.value), out);
  noteOrigin(ctx, symbol, false, Source::of(alone.value).time);
  return kDone;
}

int priceFromTrades(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  return priceFrom<TradeSource>(ctx, symbol, out);
}

int priceFromQuotes(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  return priceFrom<QuoteSource>(ctx, symbol, out);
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
  // A stream that lost its websocket reopens (and resubscribes) on a quote read; this price
  // still comes from REST.
  if (ctx.stream && ctx.stream->state() == StreamState::Closed) ctx.stream->latestQuote(symbol);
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
