// BrokerTrade reports a trade's fill and current profit; BrokerSell2 closes a filled trade with
// an opposite order, or cancels or reduces a working one. The host knows each trade by the
// order number inside its client order id.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/order_entry.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/rest_price_cache.h"
#include "plugin/core/trade_book.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/decimal_text.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/order_body.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

constexpr int kOrderUnreadable = -999997;

// A quote for the profit: the stream's (reopening a closed stream first), else REST. Null when
// none could be had; the reason has been shown.
const Quote* quoteForProfit(PluginContext& ctx, const std::string& symbol, LatestQuote& alone) {
  if (ctx.stream) ctx.stream->ensureOpen();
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

int tradeStatus(int tradeId, double* open, double* profit) {
  PluginContext& ctx = context();
  if (!ctx.client || !ctx.dataClient) return 0;
  log(INFO, logtype::kAll, "BrokerTrade: %d\n", tradeId);
  Status failure;
  TradeRecord* trade = findTrade(ctx, tradeId, failure);
  if (!trade) {
    showError(failure.message);
    return kOrderUnreadable;
  }
  if (!refreshOpening(ctx, *trade)) return kOrderUnreadable;
  const Order order = trade->opening;  // the quote requests below may not invalidate it, but stay safe
  const int filled = trade->lots(order.filled_qty);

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
  // Counted in the lots the trade was sized in: 0.3 shares in lots of 0.1 are three lots.
  return filled;
}

// Cancels a working order and reads what it came to (what filled before the cancel took hold
// stays filled). False, with "Failed to close trade" and the reason shown, when the cancel
// failed and the order can still fill.
bool cancelAndRead(PluginContext& ctx, int tradeId, Order& order) {
  Response<Order> canceled = ctx.client->cancelOrder(order.id);
  const Response<Order> last = orderAfterCancel(ctx, order.id, canceled);
  if (last.succeeded()) order = last.value;
  if (canceled.succeeded() || isFinal(order)) return true;
  showError("Failed to close trade " + std::to_string(tradeId) + " " + canceled.message);
  return false;
}

// Cancels the trade's working closes, so that what they filled is known and nothing more fills
// behind the next close. False with the reason shown.
bool settleCloses(PluginContext& ctx, int tradeId, TradeRecord& trade) {
  for (Order& close : trade.closes)
    if (!isFinal(close) && !cancelAndRead(ctx, tradeId, close)) return false;
  return true;
}

// Shares the account holds in `symbol` on the side that `opening` took: what a close may send
// at most, whatever this library remembers (a restart, a close made elsewhere). False with the
// reason shown when the position cannot be read.
bool heldOnSide(PluginContext& ctx, int tradeId, const Order& opening, double& held) {
  Response<Position> position = ctx.client->getPosition(opening.symbol);
  held = 0;
  if (!position.succeeded()) {
    if (position.code == kNotFoundCode) return true;  // nothing held
    showError("Failed to close trade " + std::to_string(tradeId) + " " + position.message);
    return false;
  }
  const bool longHeld = position.value.side == PositionSide::long_ && position.value.qty > 0;
  const bool shortHeld = position.value.side == PositionSide::short_ || position.value.qty < 0;
  if (opening.side == OrderSide::buy ? longHeld : shortHeld) held = std::fabs(position.value.qty);
  return true;
}

// Tells the host the closes' fills it has not been told of yet: fill in the trade's lots, the
// close price and the profit of those shares.
void reportCloses(TradeRecord& trade, const Order* latest, double* close, double* profit, int* fill) {
  const double closed = trade.closedQty();
  const double news = closed - trade.closedReported;
  trade.closedReported = closed;
  if (fill) *fill = news > 0 ? trade.lots(news) : 0;
  if (news <= 0) return;
  const Order* priced = latest && latest->filled_qty != 0 ? latest : nullptr;
  for (auto it = trade.closes.rbegin(); !priced && it != trade.closes.rend(); ++it)
    if (it->filled_qty != 0) priced = &*it;
  if (!priced) return;
  if (close) *close = priced->filled_avg_price;
  if (profit) {
    // A trade opened with a sell earns when the price falls.
    const double move = priced->filled_avg_price - trade.opening.filled_avg_price;
    *profit = (trade.opening.side == OrderSide::buy ? move : -move) * news;
  }
}

// Closes up to `amount` lots of a trade that holds shares, with an order against the opening
// one. It never sends more than the trade has open, nor more than the account holds on the
// trade's side, so a close never opens a position.
int closeHeldTrade(PluginContext& ctx, int tradeId, TradeRecord& trade, int amount, double limit, double* close,
                   double* profit, int* fill) {
  if (!settleCloses(ctx, tradeId, trade)) return 0;
  double held = 0;
  if (!heldOnSide(ctx, tradeId, trade.opening, held)) return 0;
  // Fills of earlier closes that the host has not been told of count toward this one.
  const double unreported = trade.closedQty() - trade.closedReported;
  const double wanted = sharesOf(trade.lotAmount, std::fabs(static_cast<double>(amount))) - unreported;
  const double qty = sharesOf(1.0, std::min({wanted, trade.openQty(), held}));
  if (qty <= 0) {
    if (unreported <= 0) showError("Trade " + std::to_string(tradeId) + " is already closed.");
    reportCloses(trade, nullptr, close, profit, fill);
    return tradeId;
  }

  const OrderSide side = trade.opening.side == OrderSide::buy ? OrderSide::sell : OrderSide::buy;
  Response<FollowedOrder> followed = submitAndFollow(ctx, trade.opening.symbol, side, qty, limit, trade.lotAmount);
  if (!followed.succeeded()) {
    showError(followed.message);
    return 0;
  }
  const FollowedOrder& f = followed.value;
  trade.closes.push_back(f.order);
  const std::string id = std::to_string(tradeId);
  switch (f.end) {
    case FollowEnd::Filled:
    case FollowEnd::Resting:  // works at its limit: nothing closed yet, and a later close cancels it
      reportCloses(trade, &f.order, close, profit, fill);
      return tradeId;
    case FollowEnd::Ended:
      showError("Close of trade " + id + " ended unfilled: " + f.order.status);
      return 0;
    case FollowEnd::TimedOut:
      showError("Close of trade " + id + " timed out: nothing was closed.");
      return 0;
    case FollowEnd::Unread:
    case FollowEnd::StillWorking:
      // Its fills are taken into account by the next close or status read of the trade.
      showError("Close of trade " + id + " is not confirmed: its order " + f.order.id + " may still fill.");
      return 0;
  }
  return 0;
}

void showFilledBeforeCancel(int tradeId, const TradeRecord& trade) {
  showError("Trade " + std::to_string(tradeId) + " filled " + std::to_string(trade.lots(trade.opening.filled_qty)) +
            " lots before it could be canceled; it stays open.");
}

// Cancels a working order. What filled meanwhile is the host's trade, which stays open: the
// cancel is then no success, so that the host keeps following the trade.
int cancelWorkingOrder(PluginContext& ctx, int tradeId, TradeRecord& trade) {
  if (!cancelAndRead(ctx, tradeId, trade.opening)) return 0;
  if (trade.opening.filled_qty == 0) return tradeId;
  showFilledBeforeCancel(tradeId, trade);
  return 0;
}

// Makes a working order smaller by `amount` lots with a replacement under a new trade id.
int reduceWorkingOrder(PluginContext& ctx, int tradeId, TradeRecord& trade, int amount, double limit) {
  const Order working = trade.opening;
  const double qty = sharesOf(1.0, working.qty - sharesOf(trade.lotAmount, std::fabs(static_cast<double>(amount))));
  if (qty <= 0) return cancelWorkingOrder(ctx, tradeId, trade);
  const std::string limitText = limit != 0 ? fixedDecimals(limit, 6) : std::string();
  Response<Order> replaced =
      ctx.client->replaceOrder(working.id, working.time_in_force, limitText, "", ctx.orderText, qty);
  if (!replaced.succeeded()) {
    showError("Failed to modify trade " + std::to_string(tradeId) + " " + replaced.message);
    return 0;
  }
  const int newTradeId = replaced.value.tradeId;
  openTrade(ctx, newTradeId, replaced.value, trade.lotAmount);
  return newTradeId;
}

// A trade whose order was replaced lives on in the replacing order: the trade id the host
// should follow, and its record. Null with the reason shown when it cannot be read.
TradeRecord* replacementOf(PluginContext& ctx, int& tradeId, TradeRecord* trade) {
  for (int hops = 0; trade && trade->opening.status == "replaced" && !trade->opening.replaced_by.empty(); ++hops) {
    if (hops == 8) return trade;  // a chain this long is no replacement of ours
    Response<Order> next = ctx.client->getOrder(trade->opening.replaced_by);
    if (!next.succeeded()) {
      showError("Failed to close trade " + std::to_string(tradeId) + " " + next.message);
      return nullptr;
    }
    if (next.value.tradeId == 0) return trade;  // not ours to follow
    tradeId = next.value.tradeId;
    if (auto it = ctx.trades.find(tradeId); it != ctx.trades.end()) {
      it->second.opening = next.value;
      trade = &it->second;
    } else {
      trade = &openTrade(ctx, tradeId, next.value, trade->lotAmount);
    }
    if (!refreshOpening(ctx, *trade)) return nullptr;
  }
  return trade;
}

int closeTrade(int tradeId, int amount, double limit, double* close, double* profit, int* fill) {
  PluginContext& ctx = context();
  if (!ctx.client) return 0;
  log(DEBUG, logtype::kAll, "BrokerSell2 nTradeID=%d nAmount=%d limit=%f\n", tradeId, amount, limit);
  // Closes and reductions are counted in the trade's own lots; a one-shot lot amount set for
  // this call must not size the next order instead.
  ctx.nextOrderLotAmount.reset();
  Status failure;
  TradeRecord* trade = findTrade(ctx, tradeId, failure);
  if (!trade) {
    showError(failure.code == kNotFoundCode ? "Order " + std::to_string(tradeId) + " not found." : failure.message);
    return 0;
  }
  if (!refreshOpening(ctx, *trade)) return 0;
  trade = replacementOf(ctx, tradeId, trade);
  if (!trade) return 0;
  if (fill) *fill = 0;
  const Order& order = trade->opening;

  if (order.filled_qty != 0) {
    if (amount == 0) {
      // A cancel for an order that filled meanwhile: the trade stays the host's.
      if (!isFinal(order)) return cancelWorkingOrder(ctx, tradeId, *trade);
      showFilledBeforeCancel(tradeId, *trade);
      return 0;
    }
    // What was not bought (or sold) yet is canceled first, so that no fill comes after the
    // close; what is held is then closed, never more of it.
    if (!isFinal(order) && !cancelAndRead(ctx, tradeId, trade->opening)) return 0;
    return closeHeldTrade(ctx, tradeId, *trade, amount, limit, close, profit, fill);
  }

  if (isFinal(order)) {
    // Canceled, expired or rejected with nothing filled: nothing is left to cancel or close.
    if (amount != 0) showError("Trade " + std::to_string(tradeId) + " is already closed.");
    return tradeId;
  }
  showError("Close working order " + std::to_string(tradeId));
  if (amount == 0) return cancelWorkingOrder(ctx, tradeId, *trade);
  return reduceWorkingOrder(ctx, tradeId, *trade, amount, limit);
}

}  // namespace
}  // namespace kavory

extern "C" int BrokerTrade(int tradeId, double* open, double*, double*, double* profit) {
  return kavory::guarded(kavory::kOrderUnreadable, [&] { return kavory::tradeStatus(tradeId, open, profit); });
}

extern "C" int BrokerSell2(int tradeId, int amount, double limit, double* close, double*, double* profit, int* fill) {
  return kavory::guarded(0, [&] { return kavory::closeTrade(tradeId, amount, limit, close, profit, fill); });
}
