// The texts the market-data stream client sends to the brokerage's stream, and the one reading
// of its subscription replies that needs more than the member reader.
#pragma once

#include <string>
#include <string_view>

#include "plugin/rest/json_members.h"

namespace kavory {

// {"action":"auth","key":...,"secret":...}. Carries the secret: never log it.
std::string authMessage(const std::string& key, const std::string& secret);
// {"action":"subscribe","trades":[symbol]?,"quotes":[symbol]?}
std::string subscribeMessage(const std::string& symbol, bool trades, bool quotes);
// {"action":"unsubscribe","trades":[symbol],"quotes":[symbol]}
std::string unsubscribeMessage(const std::string& symbol);

// Whether a "subscription" reply's "quotes" or "trades" list holds `symbol` itself; a longer
// symbol that starts with it does not count.
bool subscriptionListsSymbol(const json::Value& reply, std::string_view symbol);

}  // namespace kavory
