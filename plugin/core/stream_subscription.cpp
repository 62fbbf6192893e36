#include "plugin/core/stream_subscription.h"

#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {

bool subscribeAndSeed(PluginContext& ctx, const std::string& symbol) {
  MarketDataStream& stream = *ctx.stream;
  if (!stream.subscribe(symbol, false)) {
    log(DEBUG, logtype::kAll, "Failed to subscribed %s\n", symbol.c_str());
    return false;
  }
  log(DEBUG, logtype::kAll, "%s subscribed\n", symbol.c_str());
  // On the basic plan's 200 requests a minute even batched seeds would hold a host subscribing
  // a few thousand symbols; there the first prices come from the multi-symbol answers, in one
  // request per window, until the stream has its own.
  if (!ctx.dataClient || !settings().paidDataPlan) return true;
  if (ctx.seedDue.insert(symbol).second) ctx.seedsDue.push_back(symbol);
  return true;
}

void seedDueStores(PluginContext& ctx, const std::string& symbol) {
  if (!ctx.seedDue.count(symbol)) return;
  std::string list;
  for (const std::string& due : ctx.seedsDue) list += (list.empty() ? "" : ",") + due;
  ctx.seedsDue.clear();
  ctx.seedDue.clear();
  if (!ctx.stream || !ctx.dataClient) return;
  if (settings().priceType == 2) {
    Response<TradeMap> latest = ctx.dataClient->getLastTrades(list);
    if (latest.succeeded())
      for (const auto& [seeded, trade] : latest.value) ctx.stream->storeTrade(seeded, trade);
  } else {
    Response<QuoteMap> latest = ctx.dataClient->getLastQuotes(list);
    if (latest.succeeded())
      for (const auto& [seeded, quote] : latest.value) ctx.stream->storeQuote(seeded, quote);
  }
}

}  // namespace kavory
