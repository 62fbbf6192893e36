#include "plugin/core/rest_price_cache.h"

#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_data_client.h"

namespace kavory {
namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;

bool insideWindow(std::int64_t age) { return age >= 0 && age <= kRestPollWindowMillis; }

// The quotes and the trades share one window, but each answer also ages from its own refresh:
// with trade prices the host polls its assets (refreshing the trades) right before it asks for
// its trades' profits, and the quotes taken for those must not stay the first ones ever fetched.
template <class T>
bool stillFresh(const PluginContext& ctx, const Response<T>& cached) {
  if (!cached.succeeded() || settings().paidDataPlan) return false;
  const std::int64_t now = ctx.nowMillis();
  return insideWindow(now - ctx.lastRestPoll) && insideWindow(now - cached.time / kNanosPerMilli);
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
  cached.time = ctx.lastRestPoll * kNanosPerMilli;  // stamped by the clock the window is measured with
  return true;
}

}  // namespace

bool priceMissing(double price) { return price > -1e-9 && price < 1e-9; }

bool priceMissing(const Quote& quote) { return priceMissing(quote.ap); }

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
