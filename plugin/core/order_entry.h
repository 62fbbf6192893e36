// Placing an order for the host and following it until the host can be told its fill: what
// BrokerBuy2 does to open a trade, and what BrokerSell2 does to close one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "plugin/core/plugin_context.h"
#include "plugin/core/trade_book.h"
#include "plugin/rest/order.h"
#include "plugin/rest/response.h"

namespace kavory {

// A market order is followed this long before it is canceled.
inline constexpr std::chrono::seconds kOrderWait{30};

// The host's result for a timed-out order that is neither immediate-or-cancel nor fill-or-kill.
inline constexpr int kOrderTimedOut = -2;

// The order's state after a cancel whose answer was `canceled`: that answer when it read the
// order in a final state, else a fresh read. What filled before the cancel took hold, or
// instead of it, is held all the same.
Response<Order> orderAfterCancel(PluginContext& ctx, const std::string& orderId, const Response<Order>& canceled);

// How following a submitted order ended.
enum class FollowEnd {
  Filled,        // shares filled (all of them, or a part the host is told of now)
  Resting,       // a limit or auction order the brokerage took: it works on the book
  Ended,         // final with nothing filled (canceled, expired, rejected)
  Unread,        // a read failed (or the host gave up waiting): it may still work
  TimedOut,      // nothing filled in time, and the cancel took hold
  StillWorking,  // nothing filled in time, and the cancel failed: it can still fill
};

struct FollowedOrder {
  FollowEnd end = FollowEnd::Ended;
  Order order;               // as last read
  std::int32_t tradeId = 0;  // from the submission's answer: the trade id the host gets
};

// Submits an order of `qty` shares (market when `limit` is 0) with the context's time in force
// and follows it (at most kOrderWait on the monotonic clock, reads paced). Refused: the failure, shown by the
// caller. `lotAmount` only chooses the decimals of a fractional quantity.
Response<FollowedOrder> submitAndFollow(PluginContext& ctx, const std::string& symbol, OrderSide side, double qty,
                                        double limit, double lotAmount);

// BrokerBuy2: places the order and follows it; returns the trade id, 0 when refused (or timed
// out while immediate-or-cancel or fill-or-kill), kOrderTimedOut otherwise. A timed-out order
// whose cancel failed keeps its trade id, since it can still fill. The one-shot lot amount is
// used up whichever way it ends.
int placeOrder(PluginContext& ctx, const char* asset, int amount, double stopDist, double limit, double* price,
               int* fill);

}  // namespace kavory
