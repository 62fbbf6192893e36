#include "plugin/core/order_entry.h"

#include <cmath>
#include <limits>
#include <string>

#include "plugin/core/host_functions.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/pacing.h"

namespace kavory {
namespace {

bool restsWhenNew(const PluginContext& ctx, bool limitOrder, const Order& order) {
  // Limit orders and auction orders rest on the book: accepted is all the host waits for.
  const bool rests = limitOrder || ctx.timeInForce == TimeInForce::opg || ctx.timeInForce == TimeInForce::cls;
  return rests && order.status == "new";
}

void writeFill(const Order& order, double lotAmount, double* price, int* fill) {
  if (price) *price = order.filled_avg_price;
  if (fill) *fill = filledLots(order.filled_qty, lotAmount);
}

// What a state read while following says, or nothing yet.
bool settled(const PluginContext& ctx, bool limitOrder, const Order& order, FollowEnd& end) {
  // A part filled is the host's trade, also when it first shows at the time limit: canceled and
  // reported as timed out, its shares would be held with no trade to show them.
  if (order.filled_qty != 0)
    end = FollowEnd::Filled;
  else if (restsWhenNew(ctx, limitOrder, order))
    end = FollowEnd::Resting;
  else if (isFinal(order))
    end = FollowEnd::Ended;
  else
    return false;
  return true;
}

FollowedOrder cancelAtTimeLimit(PluginContext& ctx, Order order) {
  log(INFO, logtype::kAll, "Order submit timed out. Canceling order %s\n", order.id.c_str());
  Response<Order> canceled = ctx.client->cancelOrder(order.id);
  if (!canceled.succeeded()) showError("Failed to cancel order " + order.id + " " + canceled.message);
  // The order's last state decides: a fill is the host's trade.
  const Response<Order> last = orderAfterCancel(ctx, order.id, canceled);
  if (last.succeeded()) order = last.value;
  if (order.filled_qty != 0) return {FollowEnd::Filled, order};
  if (canceled.succeeded() || (last.succeeded() && isFinal(order))) return {FollowEnd::TimedOut, order};
  return {FollowEnd::StillWorking, order};
}

}  // namespace

Response<Order> orderAfterCancel(PluginContext& ctx, const std::string& orderId, const Response<Order>& canceled) {
  return canceled.succeeded() && isFinal(canceled.value) ? canceled : ctx.client->getOrder(orderId);
}

Response<FollowedOrder> submitAndFollow(PluginContext& ctx, const std::string& symbol, OrderSide side, double qty,
                                        double limit, double lotAmount) {
  const platform::MonotonicTime start = ctx.monotonicNow();
  const bool limitOrder = limit != 0;
  const double limitPrice = limitOrder ? limit : std::numeric_limits<double>::quiet_NaN();
  Response<Order> submitted =
      ctx.client->submitOrder(symbol, side, limitOrder ? OrderType::limit : OrderType::market, ctx.timeInForce, qty,
                              limitPrice, std::numeric_limits<double>::quiet_NaN(), lotAmount, ctx.orderText);
  Response<FollowedOrder> out;
  if (!submitted.succeeded()) {
    out.setError(submitted.code, submitted.message);
    return out;
  }
  FollowedOrder& followed = out.value;
  followed.order = std::move(submitted.value);
  followed.tradeId = followed.order.tradeId;
  if (settled(ctx, limitOrder, followed.order, followed.end)) return out;

  // Paced reads: a fill takes a fraction of a second to seconds, and every read counts toward
  // the account's request limit shared by every host on the machine.
  Pacing pacing = kOrderReadPacing;
  for (;;) {
    if (!ctx.client->pause(pacing.next())) {
      followed.end = FollowEnd::Unread;
      return out;
    }
    Response<Order> fetched = ctx.client->getOrder(followed.order.id);
    if (!fetched.succeeded()) {
      followed.end = FollowEnd::Unread;
      return out;
    }
    followed.order = std::move(fetched.value);
    log(DEBUG, logtype::kOrder, "Order status: %s\n", followed.order.status.c_str());
    if (settled(ctx, limitOrder, followed.order, followed.end)) return out;
    if (ctx.monotonicNow() - start >= kOrderWait) break;
  }
  const std::int32_t tradeId = followed.tradeId;
  followed = cancelAtTimeLimit(ctx, std::move(followed.order));
  followed.tradeId = tradeId;
  return out;
}

int placeOrder(PluginContext& ctx, const char* asset, int amount, double stopDist, double limit, double* price,
               int* fill) {
  const std::optional<double> oneShot = ctx.nextOrderLotAmount;
  ctx.nextOrderLotAmount.reset();  // one order only, however this call ends
  const std::string symbol = asset;
  double lotAmount = 1.0;
  Status failure;
  if (oneShot) {
    lotAmount = *oneShot;
  } else if (!assetLotAmount(ctx, symbol, lotAmount, failure)) {
    // Without the asset the host's lots have no size in shares.
    showError("Failed to get asset " + symbol + " error: " + failure.message);
    return 0;
  }

  const OrderSide side = amount <= 0 ? OrderSide::sell : OrderSide::buy;
  // Limit and market orders alike: the host's lots are the ones BrokerAsset told it.
  const double qty = sharesOf(lotAmount, std::fabs(static_cast<double>(amount)));
  log(DEBUG, logtype::kAll, "BrokerBuy2 %s orderText=%s nAmount=%d qty=%f dStopDist=%f limit=%f\n", asset,
      ctx.orderText.c_str(), amount, qty, stopDist, limit != 0 ? limit : std::numeric_limits<double>::quiet_NaN());

  Response<FollowedOrder> followed = submitAndFollow(ctx, symbol, side, qty, limit, lotAmount);
  if (!followed.succeeded()) {
    showError(followed.message);
    return 0;
  }
  const Order& order = followed.value.order;
  const int tradeId = followed.value.tradeId;
  openTrade(ctx, tradeId, order, lotAmount);
  if (fill) *fill = 0;
  switch (followed.value.end) {
    case FollowEnd::Filled:
      writeFill(order, lotAmount, price, fill);
      return tradeId;
    case FollowEnd::Resting:
    case FollowEnd::Ended:
    case FollowEnd::Unread:
    case FollowEnd::StillWorking:
      return tradeId;
    case FollowEnd::TimedOut:
      break;
  }
  return ctx.timeInForce == TimeInForce::ioc || ctx.timeInForce == TimeInForce::fok ? 0 : kOrderTimedOut;
}

}  // namespace kavory
