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
template <class Value, class Map, class Answer>
struct PriceSource {
  const char* name;
  std::optional<Value> (MarketDataStream::*streamed)(const std::string&);
  bool (*refresh)(PluginContext&, const std::string&);
  Response<Map> PluginContext::*cache;
  Response<Answer> (KavoryDataClient::*alone)(const std::string&);
  Value Answer::*of;
  void (*write)(const Value&, PriceOutputs);
};

constexpr PriceSource<Trade, TradeMap, LatestTrade> kTrades{"lastTrade",
                                                            &MarketDataStream::latestTrade,
                                                            refreshLastTrades,
                                                            &PluginContext::lastTrades,
                                                            &KavoryDataClient::getLastTrade,
                                                            &LatestTrade::trade,
                                                            writeTrade};
constexpr PriceSource<Quote, QuoteMap, LatestQuote> kQuotes{"lastQuote",
                                                            &MarketDataStream::latestQuote,
                                                            refreshLastQuotes,
                                                            &PluginContext::lastQuotes,
                                                            &KavoryDataClient::getLastQuote,
                                                            &LatestQuote::quote,
                                                            writeQuote};

// The price of `symbol` from the first of its source's places that has it.
template <class Value, class Map, class Answer>
int priceFrom(const PriceSource<Value, Map, Answer>& source, PluginContext& ctx, const std::string& symbol,
              PriceOutputs out) {
  if (streamLive(ctx))
    if (const std::optional<Value> streamed = ((*ctx.stream).*source.streamed)(symbol)) {
      source.write(*streamed, out);  // a stream price without value is not asked for over REST
      noteOrigin(ctx, symbol, true, streamed->time);
      return kDone;
    }
  if (!source.refresh(ctx, symbol)) return kFailed;
  const Map& cached = (ctx.*source.cache).value;
  if (auto it = cached.find(symbol); it != cached.end()) {
    source.write(it->second, out);
    noteOrigin(ctx, symbol, false, it->second.time);
    return kDone;
  }
  const Response<Answer> alone = ((*ctx.dataClient).*source.alone)(symbol);
  if (!alone.succeeded()) {
    showError(std::string("Failed to get ") + source.name + " " + symbol + " error: " + alone.message);
    return kFailed;
  }
  const Value& value = alone.value.*source.of;
  source.write(value, out);
  noteOrigin(ctx, symbol, false, value.time);
  return kDone;
}

int priceFromTrades(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  return priceFrom(kTrades, ctx, symbol, out);
}

int priceFromQuotes(PluginContext& ctx, const std::string& symbol, PriceOutputs out) {
  return priceFrom(kQuotes, ctx, symbol, out);
}

void writeTail(PluginContext& ctx, const std::string& symbol, double* lotAmount, double* rollLong, double* rollShort) {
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
  const int result =
      settings().pricesFromTrades() ? priceFromTrades(ctx, symbol, out) : priceFromQuotes(ctx, symbol, out);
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
