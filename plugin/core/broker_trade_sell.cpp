// BrokerTrade reports a trade's fill and current profit; BrokerSell2 closes a filled trade with
// an opposite order, or cancels or reduces a working one. The host knows each trade by the
// order number inside its client order id.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "plugin/core/asset_cache.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/order_entry.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/rest_price_cache.h"
#include "plugin/rest/decimal_text.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/order_body.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

constexpr int kOrderUnreadable = -999997;

// The order as it stands: looked up by its client order id when this library never saw it
// (after a reload), read again while it is not final. Null after a failed request, shown.
const Order* currentOrder(PluginContext& ctx, int tradeId) {
  auto it = ctx.orders.find(tradeId);
  if (it == ctx.orders.end()) {
    Response<Order> found = ctx.client->getOrderByClientOrderId(clientOrderId(ctx.orderText, tradeId));
    if (!found.succeeded()) {
      showError(found.message);
      return nullptr;
    }
    it = ctx.orders.insert_or_assign(tradeId, std::move(found.value)).first;
  }
  if (isFinal(it->second)) return &it->second;
  Response<Order> fresh = ctx.client->getOrder(it->second.id);
  if (!fresh.succeeded()) {
    showError(fresh.message);
    return nullptr;
  }
  it->second = std::move(fresh.value);
  return &it->second;
}

// A quote for the profit: the stream's (which reopens a closed stream), else REST. Null when
// none could be had; the reason has been shown.
const Quote* quoteForProfit(PluginContext& ctx, const std::string& symbol, LatestQuote& alone) {
  if (ctx.stream)
    if (std::optional<Quote> quote = ctx.stream->latestQuote(symbol)) {
      alone.quote = *quote;
      return &alone.quote;
    }
  // Without seen symbols a multi-symbol request could only fail; ask for the symbol alone.
  if (!ctx.symbolList.empty()) {
    if (!refreshLastQuotes(ctx, symbol)) return nullptr;
    if (auto it = ctx.lastQuotes.value.find(symbol); it != ctx.lastQuotes.value.end()) return &it->second;
  }
  Response<LatestQuote> fetched = ctx.dataClient->getLastQuote(symbol);
  if (!fetched.succeeded()) {
    showError("Failed to get lastQuote " + symbol + " error: " + fetched.message);
    return nullptr;
  }
  alone = std::move(fetched.value);
  return &alone.quote;
}

// The lot size BrokerAsset tells the host for the symbol: fractional lots for a fractionable
// asset only. Ten shares of an asset that trades in whole shares are ten lots, not a hundred
// lots of 0.1 that the host would then try to close. Without the asset, the configured size.
double tradedLotAmount(PluginContext& ctx, const std::string& symbol) {
  const double fractional = settings().fractionalLotAmount;
  if (fractional == 1.0) return 1.0;  // nothing to tell apart: no request
  Status failure;
  const Asset* asset = knownAsset(ctx, symbol, failure);
  return asset ? lotAmountOf(*asset) : fractional;
}

int tradeStatus(int tradeId, double* open, double* profit) {
  PluginContext& ctx = context();
  if (!ctx.client || !ctx.dataClient) return 0;
  log(INFO, logtype::kAll, "BrokerTrade: %d\n", tradeId);
  const Order* found = currentOrder(ctx, tradeId);
  if (!found) return kOrderUnreadable;
  const Order order = *found;  // the quote requests below may not invalidate it, but stay safe

  if (open) *open = order.filled_avg_price;
  if (profit && order.filled_qty != 0) {
    LatestQuote alone;
    if (const Quote* quote = quoteForProfit(ctx, order.symbol, alone)) {
      // A long position is worth the ask, a short one the bid. A side without a price is no
      // mark: taken as 0 it would show the whole position as lost (or won).
      const bool bought = order.side == OrderSide::buy;
      const double mark = bought ? quote->ap : quote->bp;
      if (!priceMissing(mark))
        *profit = (bought ? mark - order.filled_avg_price : order.filled_avg_price - mark) * order.filled_qty;
    }
  }
  // Counted like the fill of an order: 0.3 shares in lots of 0.1 are three lots, not 2.999...
  return filledLots(order.filled_qty, tradedLotAmount(ctx, order.symbol));
}

int closeFilledTrade(PluginContext& ctx, int tradeId, const Order& opening, int amount, double limit, double* close,
                     double* profit, int* fill) {
  // The closing order goes against the opening one. Taking the side from the opening order
  // rather than from the amount's sign means a short trade is never doubled by a host that
  // passes the lots to close unsigned.
  const int lots = amount < 0 ? -amount : amount;
  const int closingAmount = opening.side == OrderSide::buy ? -lots : lots;
  const double lotAmount = orderLotAmount(ctx, limit);  // the closing order uses it up
  const int closingId = placeOrder(ctx, opening.symbol.c_str(), closingAmount, 0.0, limit, profit, fill);
  if (closingId == 0) return 0;
  auto it = ctx.orders.find(closingId);
  if (it == ctx.orders.end()) return tradeId;  // timed out: nothing filled to report
  const Order& closing = it->second;
  if (close) *close = closing.filled_avg_price;
  // In the lots the host asked to close, as the order's own fill is counted: shares would tell
  // a host that closed 10 lots of 0.5 that half of them are still open.
  if (fill) *fill = filledLots(closing.filled_qty, lotAmount);
  if (profit) {
    // A trade opened with a sell earns when the price falls.
    const double move = closing.filled_avg_price - opening.filled_avg_price;
    *profit = (opening.side == OrderSide::buy ? move : -move) * closing.filled_qty;
  }
  return tradeId;
}

// A trade whose order filled in part: what was not bought (or sold) yet is canceled first, so
// that no fill comes after the closing order, and then what is held is closed as a filled
// trade is, never more of it: a host that passes the order's whole amount would otherwise sell
// short what it never bought. Reducing the order instead, as for a working one, would leave the
// shares held and buy more of them.
int closePartlyFilledTrade(PluginContext& ctx, int tradeId, const Order& order, int amount, double limit,
                           double* close, double* profit, int* fill) {
  Order held = order;
  if (!isFinal(order)) {
    Response<Order> canceled = ctx.client->cancelOrder(order.id);
    if (!canceled.succeeded()) {
      showError("Failed to close trade " + std::to_string(tradeId) + " " + canceled.message);
      return 0;
    }
    const Response<Order> last = orderAfterCancel(ctx, order.id, canceled);
    if (last.succeeded()) held = last.value;
    ctx.orders[tradeId] = held;
  }
  const int heldLots = filledLots(held.filled_qty, orderLotAmount(ctx, limit));
  const int lots = std::min(amount < 0 ? -amount : amount, heldLots);
  if (lots == 0) {
    ctx.nextOrderLotAmount = 1.0;  // no order takes it
    if (fill) *fill = 0;
    return tradeId;  // nothing held to close
  }
  return closeFilledTrade(ctx, tradeId, held, lots, limit, close, profit, fill);
}

int changeWorkingOrder(PluginContext& ctx, int tradeId, const Order& working, int amount, double limit) {
  const double reduction = amount * ctx.nextOrderLotAmount;
  ctx.nextOrderLotAmount = 1.0;
  const std::string id = std::to_string(tradeId);
  showError("Close working order " + id);

  if (reduction == 0) {
    Response<Order> canceled = ctx.client->cancelOrder(working.id);
    if (!canceled.succeeded()) {
      showError("Failed to close trade " + id + " " + canceled.message);
      return 0;
    }
    return tradeId;
  }

  // The host signs the amount by the trade's direction; a short order shrinks like a long one.
  const double qty = working.qty - std::fabs(reduction);
  const std::string limitText = limit != 0 ? fixedDecimals(limit, 6) : std::string();
  Response<Order> replaced =
      ctx.client->replaceOrder(working.id, working.time_in_force, limitText, "", working.client_order_id, qty);
  if (!replaced.succeeded()) {
    showError("Failed to modify trade " + id + " " + replaced.message);
    return 0;
  }
  const int newTradeId = replaced.value.tradeId;
  ctx.orders[newTradeId] = std::move(replaced.value);
  return newTradeId;
}

int closeTrade(int tradeId, int amount, double limit, double* close, double* profit, int* fill) {
  PluginContext& ctx = context();
  if (!ctx.client) return 0;
  log(DEBUG, logtype::kAll, "BrokerSell2 nTradeID=%d nAmount=%d limit=%f\n", tradeId, amount, limit);
  auto it = ctx.orders.find(tradeId);
  if (it == ctx.orders.end()) {
    showError("Order " + std::to_string(tradeId) + " not found.");
    return 0;
  }
  const Order order = it->second;  // placing the closing order adds to the map
  if (order.status == "filled") return closeFilledTrade(ctx, tradeId, order, amount, limit, close, profit, fill);
  if (order.filled_qty != 0 && amount != 0)
    return closePartlyFilledTrade(ctx, tradeId, order, amount, limit, close, profit, fill);
  return changeWorkingOrder(ctx, tradeId, order, amount, limit);
}

}  // namespace
}  // namespace kavory

extern "C" int BrokerTrade(int tradeId, double* open, double*, double*, double* profit) {
  return kavory::guarded(kavory::kOrderUnreadable, [&] { return kavory::tradeStatus(tradeId, open, profit); });
}

extern "C" int BrokerSell2(int tradeId, int amount, double limit, double* close, double*, double* profit, int* fill) {
  return kavory::guarded(0, [&] { return kavory::closeTrade(tradeId, amount, limit, close, profit, fill); });
}
