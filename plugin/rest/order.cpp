/*
 * Turns a brokerage order object into an Order and tells whether that order can still change.
 * readRecord copies client_order_id first and then derives tradeId from it through tradeIdOf, so
 * the host's number depends on that text alone. isFinal looks at the status text that readRecord
 * stored.
 */
#include "plugin/rest/order.h"

#include <limits>

namespace kavory {

using namespace json;

std::int32_t tradeIdOf(std::string_view clientOrderId) {
  if (clientOrderId.substr(0, kClientOrderIdPrefix.size()) != kClientOrderIdPrefix) return 0;
  // The prefix itself ends in "_", so rfind cannot miss here: "VELTO_a_b_42" gives "42", and a
  // bare "VELTO_" gives an empty number.
  const std::string_view number = clientOrderId.substr(clientOrderId.rfind('_') + 1);
  if (number.empty()) return 0;
  std::int64_t value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is;
    // 2147483648 already gives 0.
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
  }
  return static_cast<std::int32_t>(value);
}

Status readRecord(const Value& o, Order& order) {
  readText(o, "id", order.id);
  readText(o, "client_order_id", order.client_order_id);
  readText(o, "created_at", order.created_at);
  readText(o, "updated_at", order.updated_at);
  readText(o, "submitted_at", order.submitted_at);
  readText(o, "filled_at", order.filled_at);
  readText(o, "expired_at", order.expired_at);
  readText(o, "canceled_at", order.canceled_at);
  readText(o, "failed_at", order.failed_at);
  readText(o, "asset_id", order.asset_id);
  readText(o, "symbol", order.symbol);
  readEnumeration(o, "asset_class", order.asset_class, kAssetClassTexts);
  readNumber(o, "qty", order.qty);
  readNumber(o, "filled_qty", order.filled_qty);
  readEnumeration(o, "type", order.type, kOrderTypeTexts);
  // Only "buy" buys: any other side, or none, is a sale.
  std::string side;
  readText(o, "side", side);
  order.side = side == "buy" ? OrderSide::buy : OrderSide::sell;
  readEnumeration(o, "time_in_force", order.time_in_force, kTimeInForceTexts);
  readNumber(o, "limit_price", order.limit_price);
  readNumber(o, "stop_price", order.stop_price);
  readNumber(o, "filled_avg_price", order.filled_avg_price);
  readText(o, "status", order.status);
  readText(o, "replaced_by", order.replaced_by);
  readFlag(o, "extended_hours", order.extended_hours);
  if (const std::int32_t id = tradeIdOf(order.client_order_id); id != 0) order.tradeId = id;
  return Status::ok();
}

// The match is exact, so an empty or unlisted status counts as not final.
bool isFinal(const Order& order) {
  const std::string& s = order.status;
  return s == "filled" || s == "canceled" || s == "expired" || s == "replaced" || s == "rejected";
}

}  // namespace kavory
