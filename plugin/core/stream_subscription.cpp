#include "plugin/core/stream_subscription.h"

#include <algorithm>

#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

// How long a refused symbol waits before the stream is asked for it again. An unanswered
// subscription holds the host's thread for the stream's answer time, so the waits grow.
struct RetryPolicy {
  std::int64_t firstWaitMs = 60 * 1000;
  std::int64_t longestWaitMs = 16 * 60 * 1000;
};
constexpr RetryPolicy kRetry;

}  // namespace

bool subscribeAndSeed(PluginContext& ctx, const std::string& symbol, bool again) {
  MarketDataStream& stream = *ctx.stream;
  if (!stream.subscribe(symbol, again)) {
    log(DEBUG, logtype::kAll, "Failed to subscribed %s\n", symbol.c_str());
    return false;
  }
  log(DEBUG, logtype::kAll, "%s subscribed\n", symbol.c_str());
  ctx.subscriptionRetries.erase(symbol);
  // On the basic plan's 200 requests a minute even batched seeds would hold a host subscribing
  // a few thousand symbols; there the first prices come from the multi-symbol answers, in one
  // request per window, until the stream has its own.
  if (!ctx.dataClient || !settings().paidDataPlan) return true;
  if (ctx.seedDue.insert(symbol).second) ctx.seedsDue.push_back(symbol);
  return true;
}

void noteRefusedSubscription(PluginContext& ctx, const std::string& symbol) {
  if (ctx.stream && isAuthenticated(ctx.stream->state())) ctx.stream->unsubscribe({symbol});
  PluginContext::SubscriptionRetry& retry = ctx.subscriptionRetries[symbol];
  retry.waitMillis = retry.waitMillis == 0 ? kRetry.firstWaitMs : std::min(retry.waitMillis * 2, kRetry.longestWaitMs);
  retry.dueMillis = ctx.nowMillis() + retry.waitMillis;
}

void retryRefusedSubscription(PluginContext& ctx, const std::string& symbol) {
  const auto it = ctx.subscriptionRetries.find(symbol);
  if (it == ctx.subscriptionRetries.end() || ctx.nowMillis() < it->second.dueMillis) return;
  if (!ctx.stream || !isAuthenticated(ctx.stream->state())) return;
  if (subscribeAndSeed(ctx, symbol, true)) {
    log(INFO, logtype::kAll, "%s subscribed on the stream after all\n", symbol.c_str());
    return;
  }
  noteRefusedSubscription(ctx, symbol);
  log(INFO, logtype::kAll, "%s refused by the stream again; next try in %lld s\n", symbol.c_str(),
      static_cast<long long>(ctx.subscriptionRetries[symbol].waitMillis / 1000));
}

void endRefusalWaits(PluginContext& ctx) {
  for (auto& entry : ctx.subscriptionRetries) entry.second = {};
}

void seedDueStores(PluginContext& ctx, const std::string& symbol) {
  if (!ctx.seedDue.count(symbol)) return;
  std::string list;
  for (const std::string& due : ctx.seedsDue) list += (list.empty() ? "" : ",") + due;
  ctx.seedsDue.clear();
  ctx.seedDue.clear();
  if (!ctx.stream || !ctx.dataClient) return;
  if (settings().pricesFromTrades()) {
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
