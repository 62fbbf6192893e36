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

// When `symbol` is due for a seed: seeds every store that is due from one multi-symbol request.
// A failed request is ignored; nothing is due after it either way.
void seedDueStores(PluginContext& ctx, const std::string& symbol);

}  // namespace kavory
