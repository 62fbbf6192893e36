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
  // A seed is one request per symbol, which the basic plan's 200 requests a minute would make a
  // wait of minutes for a host subscribing a few thousand symbols; there the first prices come
  // from the multi-symbol answers, in one request per window, until the stream has its own.
  if (!ctx.dataClient || !settings().paidDataPlan) return true;
  if (settings().priceType == 2) {
    Response<LatestTrade> latest = ctx.dataClient->getLastTrade(symbol);
    if (latest.succeeded()) stream.storeTrade(latest.value.symbol, latest.value.trade);
  } else {
    Response<LatestQuote> latest = ctx.dataClient->getLastQuote(symbol);
    if (latest.succeeded()) stream.storeQuote(latest.value.symbol, latest.value.quote);
  }
  return true;
}

}  // namespace kavory
