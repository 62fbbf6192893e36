// Placing an order for the host and following it until the host can be told its fill: what
// BrokerBuy2 does, and what BrokerSell2 does to close a filled trade.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/core/plugin_context.h"
#include "plugin/rest/order.h"
#include "plugin/rest/response.h"

namespace kavory {

// A market order is followed this long before it is canceled.
inline constexpr std::int64_t kOrderWaitSeconds = 30;

// The host's result for a timed-out order that is neither immediate-or-cancel nor fill-or-kill.
inline constexpr int kOrderTimedOut = -2;

// A filled quantity in lots of `lotAmount` shares, nudged by 1e-9 so that 2.9999999995 lots
// count as 3, and cut to eight decimals before the cut to a whole lot.
int filledLots(double filledQty, double lotAmount);

// Lots cut toward zero to an int, saturated at its range; 0 for NaN.
int wholeLots(double lots);

// Shares per lot of an order placed now: the one-shot lot amount sizes market orders; a limit
// order asks for its amount in shares. Its fill is counted in the same lots.
double orderLotAmount(const PluginContext& ctx, double limit);

// "filled", "canceled" and "expired" end an order.
bool isFinal(const Order& order);

// The order's state after a cancel whose answer was `canceled`: that answer when it read the
// order in a final state, else a fresh read. What filled before the cancel took hold, or
// instead of it, is held all the same.
Response<Order> orderAfterCancel(PluginContext& ctx, const std::string& orderId, const Response<Order>& canceled);

// Places the order and follows it; returns the trade id, 0 when refused (or timed out while
// immediate-or-cancel or fill-or-kill), kOrderTimedOut otherwise. The one-shot lot amount is
// back at 1 whichever way it ends.
int placeOrder(PluginContext& ctx, const char* asset, int amount, double stopDist, double limit, double* price,
               int* fill);

}  // namespace kavory
