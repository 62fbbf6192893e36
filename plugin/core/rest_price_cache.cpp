#include "plugin/core/rest_price_cache.h"

#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_data_client.h"

namespace kavory {
namespace {

template <class T>
bool stillFresh(const PluginContext& ctx, const Response<T>& cached) {
  if (!cached.succeeded() || settings().paidDataPlan) return false;
  const std::int64_t age = ctx.nowMillis() - ctx.lastRestPoll;
  return age >= 0 && age <= kRestPollWindowMillis;
}

template <class T, class Fetch>
bool refresh(PluginContext& ctx, Response<T>& cached, Fetch fetch, const char* what) {
  if (stillFresh(ctx, cached)) return true;
  cached = fetch(*ctx.dataClient, ctx.symbolList);
  if (!cached.succeeded()) {
    showError(std::string("Failed to get ") + what + " for " + ctx.symbolList + " error: " + cached.message);
    return false;
  }
  ctx.lastRestPoll = ctx.nowMillis();
  return true;
}

}  // namespace

bool priceMissing(const Quote& quote) { return quote.ap > -1e-9 && quote.ap < 1e-9; }

bool refreshLastQuotes(PluginContext& ctx) {
  return refresh(ctx, ctx.lastQuotes,
                 [](KavoryDataClient& data, const std::string& symbols) { return data.getLastQuotes(symbols); },
                 "lastQuotes");
}

bool refreshLastTrades(PluginContext& ctx) {
  return refresh(ctx, ctx.lastTrades,
                 [](KavoryDataClient& data, const std::string& symbols) { return data.getLastTrades(symbols); },
                 "lastTrades");
}

}  // namespace kavory
