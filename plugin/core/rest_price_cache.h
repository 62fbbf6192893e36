// The latest quotes and trades of every seen symbol, fetched by multi-symbol requests. A list
// too long for one request's URL is cut into parts (KavoryDataClient::latestPriceParts).
//
// Basic data plan: a kind (quotes or trades) sends at most one request per 333 ms window. With
// one part, every symbol's price comes from one answer that is reused for the window. With
// several, each window's request takes the part answered longest ago, so the parts are
// refreshed in turn and a price answered in an older part of the turn is as old as that part
// (a turn of P parts refreshes each at least every P windows while the host keeps polling). A
// symbol whose part has never been answered waits for the next window, which its part takes.
// Paid plan: every call refreshes the part that holds the asked symbol, but for a symbol's first
// price, which its part's answer gives while that is at most one window old: a host's first
// round over a thousand symbols costs a request per part, not one per symbol.
#pragma once

#include <chrono>
#include <string>

#include "plugin/core/plugin_context.h"
#include "plugin/rest/prices.h"

namespace kavory {

inline constexpr std::chrono::milliseconds kRestPollWindow{333};

// Brings `lastQuotes` (`lastTrades`) up to date for `symbol` under the rules above. False after
// a failed refresh, which has been shown to the user and stays in the cache, so the next call
// asks again.
bool refreshLastQuotes(PluginContext& ctx, const std::string& symbol);
bool refreshLastTrades(PluginContext& ctx, const std::string& symbol);

}  // namespace kavory
