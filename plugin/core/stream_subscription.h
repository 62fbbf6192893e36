// Subscribing a symbol on the market-data stream, and seeding its store from REST so that the
// first price read after the subscription has a value before the stream sends one.
#pragma once

#include <string>

#include "plugin/core/plugin_context.h"

namespace kavory {

// Subscribes for the current price type; on success seeds the store with the latest trade
// (price type 2) or quote. A failed seeding request is ignored. False when the stream refused.
// `again` sends the subscription also when the stream holds an entry for the symbol.
bool subscribeAndSeed(PluginContext& ctx, const std::string& symbol, bool again = false);

// A refused or unanswered subscription costs that symbol alone: it takes REST prices while the
// other symbols keep streaming, and the stream is asked for it again after a wait that doubles
// from one try to the next (1 minute, 2, 4, up to 16). A successful subscription ends it.
// The subscription is also withdrawn from the proxy, which counts a symbol once it sent it on
// and would otherwise answer the next try, this host's or another's, as already in place.
void noteRefusedSubscription(PluginContext& ctx, const std::string& symbol);
// Asks an authenticated stream again for a refused symbol whose wait is over.
void retryRefusedSubscription(PluginContext& ctx, const std::string& symbol);
// At login: each refused symbol is asked for again at its next price read, as if new.
void endRefusalWaits(PluginContext& ctx);

}  // namespace kavory
