#include "plugin/core/order_entry.h"

#include <cmath>
#include <limits>
#include <string>

#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_client.h"

namespace kavory {
namespace {

bool answeredWhenNew(const PluginContext& ctx, bool limitOrder, const Order& order) {
  // Limit orders and auction orders rest on the book: accepted is all the host waits for.
  const bool rests = limitOrder || ctx.timeInForce == TimeInForce::opg || ctx.timeInForce == TimeInForce::cls;
  return rests && order.status == "new";
}

void writeFill(const Order& order, double lotAmount, double* price, int* fill) {
  if (price) *price = order.filled_avg_price;
  if (fill) *fill = filledLots(order.filled_qty, lotAmount);
}

std::int64_t nowSeconds(const PluginContext& ctx) { return ctx.nowMillis() / 1000; }

// Shares for lots of a fractional lot amount, rid of the binary noise of the product: 100 lots
// of 0.07 are 7 shares, a whole quantity that any time in force may trade, not 7.000000000000001.
// The brokerage takes no finer fraction than a billionth of a share.
double sharesOf(double lotAmount, double lots) {
  const double shares = lotAmount * lots;
  const double billionths = std::round(shares * 1e9);
  return std::isfinite(billionths) ? billionths / 1e9 : shares;
}

}  // namespace

int filledLots(double filledQty, double lotAmount) {
  const double scaled = (filledQty / lotAmount + 1e-9) * 100000000.0;
  // A lot amount of 0 (command 139 accepts any number) must not make the conversion undefined.
  if (!std::isfinite(scaled)) return 0;
  if (std::fabs(scaled) >= 9.2e18) return wholeLots(scaled / 100000000.0);  // beyond eight decimals' reach
  return wholeLots(static_cast<double>(static_cast<std::int64_t>(scaled)) / 100000000.0);
}

int wholeLots(double lots) {
  if (!(lots == lots)) return 0;  // NaN
  if (lots >= 2147483647.0) return std::numeric_limits<int>::max();
  if (lots <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(lots);
}

double orderLotAmount(const PluginContext& ctx, double limit) { return limit != 0 ? 1.0 : ctx.nextOrderLotAmount; }

bool isFinal(const Order& order) {
  return order.status == "filled" || order.status == "canceled" || order.status == "expired";
}

Response<Order> orderAfterCancel(PluginContext& ctx, const std::string& orderId, const Response<Order>& canceled) {
  return canceled.succeeded() && isFinal(canceled.value) ? canceled : ctx.client->getOrder(orderId);
}

int placeOrder(PluginContext& ctx, const char* asset, int amount, double stopDist, double limit, double* price,
               int* fill) {
  const std::int64_t start = nowSeconds(ctx);
  const double lotAmount = orderLotAmount(ctx, limit);
  ctx.nextOrderLotAmount = 1.0;  // one order only, however this call ends

  const OrderSide side = amount <= 0 ? OrderSide::sell : OrderSide::buy;
  const double lots = std::fabs(static_cast<double>(amount));
  const bool limitOrder = limit != 0;
  const double qty = limitOrder ? lots : sharesOf(lotAmount, lots);
  const double limitPrice = limitOrder ? limit : std::numeric_limits<double>::quiet_NaN();
  const std::string symbol = asset;
  log(DEBUG, logtype::kAll, "BrokerBuy2 %s orderText=%s nAmount=%d qty=%f dStopDist=%f limit=%f\n", asset,
      ctx.orderText.c_str(), amount, qty, stopDist, limitPrice);

  Response<Order> submitted = ctx.client->submitOrder(
      symbol, side, limitOrder ? OrderType::limit : OrderType::market, ctx.timeInForce, qty, limitPrice,
      std::numeric_limits<double>::quiet_NaN(), lotAmount, ctx.orderText);
  if (!submitted.succeeded()) {
    showError(submitted.message);
    return 0;
  }
  Order order = submitted.value;
  const std::string orderId = order.id;
  const int tradeId = order.tradeId;
  ctx.orders[tradeId] = order;

  if (order.filled_qty != 0) {
    writeFill(order, lotAmount, price, fill);
    return tradeId;
  }
  if (fill) *fill = 0;
  if (answeredWhenNew(ctx, limitOrder, order)) return tradeId;

  // Paced only by the requests themselves: the throttler on the basic plan and the host's
  // progress calls while each transfer runs.
  for (;;) {
    Response<Order> fetched = ctx.client->getOrder(orderId);
    if (!fetched.succeeded()) return tradeId;
    order = fetched.value;
    ctx.orders[tradeId] = order;
    log(DEBUG, logtype::kOrder, "Order status: %s\n", order.status.c_str());
    if (answeredWhenNew(ctx, limitOrder, order)) return tradeId;
    if (order.filled_qty != 0) writeFill(order, lotAmount, price, fill);
    if (isFinal(order)) return tradeId;
    // A part filled is the host's trade, also when it first shows at the time limit: canceled
    // and reported as timed out, its shares would be held with no trade to show them.
    if (order.filled_qty != 0) return tradeId;
    if (nowSeconds(ctx) - start >= kOrderWaitSeconds) break;
  }

  log(INFO, logtype::kAll, "Order submit timed out. Canceling order %s\n", orderId.c_str());
  Response<Order> canceled = ctx.client->cancelOrder(orderId);
  if (!canceled.succeeded()) showError("Failed to cancel order " + orderId + " " + canceled.message);
  // The order's last state decides: a fill is the host's trade.
  const Response<Order> last = orderAfterCancel(ctx, orderId, canceled);
  if (last.succeeded()) {
    ctx.orders[tradeId] = last.value;
    if (last.value.filled_qty != 0) {
      writeFill(last.value, lotAmount, price, fill);
      return tradeId;
    }
  }
  return ctx.timeInForce == TimeInForce::ioc || ctx.timeInForce == TimeInForce::fok ? 0 : kOrderTimedOut;
}

}  // namespace kavory
