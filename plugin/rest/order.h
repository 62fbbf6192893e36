// An order as the brokerage reports it, with the enumerations of its type, side and time in
// force. The host knows its trades by `tradeId`, the number inside our client order id.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/rest/asset.h"
#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

enum class OrderType { market = 0, limit = 1, stop = 2, stop_limit = 3, trailing_stop = 4 };
inline constexpr std::array<std::string_view, 5> kOrderTypeTexts{"market", "limit", "stop", "stop_limit",
                                                                 "trailing_stop"};

enum class OrderSide { buy = 0, sell = 1 };
inline constexpr std::array<std::string_view, 2> kOrderSideTexts{"buy", "sell"};

enum class TimeInForce { day = 0, gtc = 1, opg = 2, cls = 3, ioc = 4, fok = 5 };
inline constexpr std::array<std::string_view, 6> kTimeInForceTexts{"day", "gtc", "opg", "cls", "ioc", "fok"};

inline std::string_view textOf(OrderType v) { return kOrderTypeTexts[static_cast<std::size_t>(v)]; }
inline std::string_view textOf(OrderSide v) { return kOrderSideTexts[static_cast<std::size_t>(v)]; }
inline std::string_view textOf(TimeInForce v) { return kTimeInForceTexts[static_cast<std::size_t>(v)]; }

// Every client order id this plugin writes begins with it.
inline constexpr std::string_view kClientOrderIdPrefix = "VELTO_";

struct Order {
  double filled_avg_price = 0;
  double limit_price = 0;
  double stop_price = 0;
  double qty = 0;
  double filled_qty = 0;
  std::int32_t tradeId = 0;  // from client_order_id; 0 for orders that are not ours
  AssetClass asset_class = AssetClass::us_equity;
  OrderSide side = OrderSide::buy;
  TimeInForce time_in_force = TimeInForce::day;
  OrderType type = OrderType::market;
  bool extended_hours = false;
  std::string symbol;
  std::string asset_id;
  std::string canceled_at;  // order times stay as sent
  std::string client_order_id;
  std::string created_at;
  std::string expired_at;
  std::string failed_at;
  std::string filled_at;
  std::string id;           // the brokerage's order id
  std::string replaced_by;  // the brokerage's id of the order that replaced this one
  std::string status;
  std::string submitted_at;
  std::string updated_at;
};

// The order number at the end of one of our client order ids ("VELTO_" [tag "_"] number):
// the digits after the last "_". 0 when the id is not ours or does not end in a number that
// fits a 32-bit order number.
std::int32_t tradeIdOf(std::string_view clientOrderId);

Status readRecord(const json::Value& object, Order& out);

// An order that can change no more: "filled", "canceled", "expired", "replaced" (its
// replacement goes on in its place) or "rejected".
bool isFinal(const Order& order);

}  // namespace kavory
