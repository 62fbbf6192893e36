// What the plugin knows of each of the host's trades: the order that opened it, the lot amount
// it was sized in, the orders that closed it and how much of their fills the host was told.
// Every amount the host is given for a trade is in the trade's lot amount, so that a fill, the
// trade's status and a close agree however the lot amount changed since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/rest/order.h"

namespace kavory {

struct PluginContext;

// A filled quantity in lots of `lotAmount` shares, nudged by 1e-9 so that 2.9999999995 lots
// count as 3, and cut to eight decimals before the cut to a whole lot.
int filledLots(double filledQty, double lotAmount);

// Lots cut toward zero to an int, saturated at its range; 0 for NaN.
int wholeLots(double lots);

// Shares for lots of a lot amount, rid of the binary noise of the product: 100 lots of 0.07 are
// 7 shares, a whole quantity that any time in force may trade, not 7.000000000000001.
double sharesOf(double lotAmount, double lots);

struct TradeRecord {
  Order opening;              // as last read
  double lotAmount = 1.0;     // shares per lot of every amount the host is given for the trade
  std::vector<Order> closes;  // the closing orders this library placed, as last read
  double closedReported = 0;  // shares of the closes' fills that the host has been told of

  // Shares the closes filled, and what is left open of the opening fill.
  double closedQty() const;
  double openQty() const;
  int lots(double shares) const { return filledLots(shares, lotAmount); }
};

// The lot amount a trade in `symbol` is sized in unless a one-shot lot amount says otherwise:
// the fractional lot amount for a fractionable asset, else 1, as BrokerAsset tells the host.
// False when the asset is needed and cannot be read; `failure` says why.
bool assetLotAmount(PluginContext& ctx, const std::string& symbol, double& lotAmount, Status& failure);

// The trade under `tradeId`: kept, or looked up at the brokerage by its client order id (after
// a reload: the lot amount is then the asset's). Null when it cannot be had; `failure` says why.
TradeRecord* findTrade(PluginContext& ctx, std::int32_t tradeId, Status& failure);

// Starts the record of the trade `tradeId` that `opening` opened (replacing any kept under it).
TradeRecord& openTrade(PluginContext& ctx, std::int32_t tradeId, const Order& opening, double lotAmount);

// Reads the opening order again unless it is final; false with the failure shown.
bool refreshOpening(PluginContext& ctx, TradeRecord& trade);

}  // namespace kavory
