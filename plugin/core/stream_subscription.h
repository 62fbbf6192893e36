// Subscribing a symbol on the market-data stream, and seeding its store from REST so that the
// first price read after the subscription has a value before the stream sends one.
#pragma once

#include <string>

#include "plugin/core/plugin_context.h"

namespace kavory {

// Subscribes for the current price type; on success seeds the store with the latest trade
// (price type 2) or quote. A failed seeding request is ignored. False when the stream refused.
bool subscribeAndSeed(PluginContext& ctx, const std::string& symbol);

}  // namespace kavory
