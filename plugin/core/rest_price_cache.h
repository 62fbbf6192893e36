// The latest quotes and trades of every seen symbol, fetched in one multi-symbol request. On the
// basic data plan an answer that succeeded is reused for 333 ms, so that a host polling many
// assets in a row costs one request per window; the paid plan asks every time.
#pragma once

#include <string>

#include "plugin/core/plugin_context.h"
#include "plugin/rest/prices.h"

namespace kavory {

inline constexpr std::int64_t kRestPollWindowMillis = 333;

// A price within 1e-9 of zero is none: quotes carry 0 for a side of the book without orders.
bool priceMissing(double price);
// A quote whose ask is within 1e-9 of zero carries no price.
bool priceMissing(const Quote& quote);

// Brings `lastQuotes` (`lastTrades`) up to date for `symbolList`. False after a failed refresh,
// which has been shown to the user and stays in the cache, so the next call asks again.
bool refreshLastQuotes(PluginContext& ctx);
bool refreshLastTrades(PluginContext& ctx);

}  // namespace kavory
