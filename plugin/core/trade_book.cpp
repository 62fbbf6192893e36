/*
 * Converts between shares and lots and keeps the trade records in ctx.trades. findTrade answers
 * from that map first; otherwise it looks the order up at the brokerage, sizes it through
 * assetLotAmount and stores it through openTrade. The pointers and references handed out refer to
 * the map's own records, so changes made through them last.
 */
#include "plugin/core/trade_book.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "plugin/core/asset_cache.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/order_body.h"

namespace kavory {

int filledLots(double filledQty, double lotAmount) {
  const double scaled = (filledQty / lotAmount + 1e-9) * 100000000.0;
  // A lot amount of 0 (command 139 accepts any number) must not make the conversion undefined.
  if (!std::isfinite(scaled)) return 0;
  if (std::fabs(scaled) >= 9.2e18) return wholeLots(scaled / 100000000.0);  // beyond eight decimals' reach
  // For 0.3 shares in lots of 0.1 the division gives 2.9999999999999996; the nudge and the cut to
  // 300000000 hundred-millionths make it 3 lots, not 2.
  return wholeLots(static_cast<double>(static_cast<std::int64_t>(scaled)) / 100000000.0);
}

int wholeLots(double lots) {
  // NaN fails both range checks below, so it must be caught before the cast, which is undefined
  // for it.
  if (!(lots == lots)) return 0;  // NaN
  if (lots >= 2147483647.0) return std::numeric_limits<int>::max();
  if (lots <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(lots);
}

double sharesOf(double lotAmount, double lots) {
  // The brokerage takes no finer fraction than a billionth of a share.
  const double shares = lotAmount * lots;
  const double billionths = std::round(shares * 1e9);
  // When the scaling by 1e9 overflows, the unrounded product is returned instead of infinity.
  return std::isfinite(billionths) ? billionths / 1e9 : shares;
}

double TradeRecord::closedQty() const {
  double closed = 0;
  for (const Order& close : closes) closed += close.filled_qty;
  return closed;
}

double TradeRecord::openQty() const {
  // With a lot amount of 1, sharesOf only rounds: 0.3 less 0.1 becomes 0.2, not
  // 0.19999999999999998.
  const double open = sharesOf(1.0, opening.filled_qty - closedQty());
  return open > 0 ? open : 0;
}

bool assetLotAmount(PluginContext& ctx, const std::string& symbol, double& lotAmount, Status& failure) {
  if (settings().fractionalLotAmount == 1.0) {  // nothing to tell apart: no request
    lotAmount = 1.0;
    return true;
  }
  const Asset* asset = knownAsset(ctx, symbol, failure);
  if (!asset) return false;
  lotAmount = lotAmountOf(*asset);
  return true;
}

TradeRecord* findTrade(PluginContext& ctx, std::int32_t tradeId, Status& failure) {
  if (auto it = ctx.trades.find(tradeId); it != ctx.trades.end()) return &it->second;
  Response<Order> found = ctx.client->getOrderByClientOrderId(clientOrderId(ctx.orderText, tradeId));
  if (!found.succeeded()) {
    failure = {found.code, found.message};
    return nullptr;
  }
  // Known only to the brokerage: sized, as far as anyone can tell now, in the asset's lots.
  double lotAmount = 1.0;
  // Failing here leaves ctx.trades untouched, so the next call looks the trade up again.
  if (!assetLotAmount(ctx, found.value.symbol, lotAmount, failure)) return nullptr;
  return &openTrade(ctx, tradeId, found.value, lotAmount);
}

TradeRecord& openTrade(PluginContext& ctx, std::int32_t tradeId, const Order& opening, double lotAmount) {
  TradeRecord& trade = ctx.trades[tradeId];
  // Clears the closes and the reported shares of an earlier trade under the same id.
  trade = TradeRecord{};
  trade.opening = opening;
  trade.lotAmount = lotAmount;
  return trade;
}

bool refreshOpening(PluginContext& ctx, TradeRecord& trade) {
  if (isFinal(trade.opening)) return true;
  Response<Order> fresh = ctx.client->getOrder(trade.opening.id);
  if (!fresh.succeeded()) {
    showError(fresh.message);
    return false;
  }
  // Replaced only after a successful read; on failure the last known order stays.
  trade.opening = std::move(fresh.value);
  return true;
}

}  // namespace kavory
