// Subscribing a symbol on the market-data stream, and seeding its store from REST so that the
// first price read after the subscription has a value before the stream sends one. Seeds are
// asked for together: one latest-price request (in parts within the URL bound) for every symbol
// subscribed since the last seeds, at the first price read of any of them, so that a thousand
// subscriptions cost a few requests and no wait each.
#pragma once

#include <string>

#include "plugin/core/plugin_context.h"

namespace kavory {

// Subscribes for the current price type; on success, on the paid plan, the symbol's store is due
// for a seed with the latest trade (price type 2) or quote. False when the stream refused.
bool subscribeAndSeed(PluginContext& ctx, const std::string& symbol);

// When `symbol` is due for a seed: seeds every store that is due from one multi-symbol request.
// A failed request is ignored; nothing is due after it either way.
void seedDueStores(PluginContext& ctx, const std::string& symbol);

}  // namespace kavory
