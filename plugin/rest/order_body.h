// The JSON bodies the plugin sends for orders, and the client order ids inside them. Bodies are
// written compactly, members in a fixed order; prices travel as strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/rest/order.h"

namespace kavory {

// "VELTO_" + the tag's first 32 characters and "_" when there is a tag + the order number.
std::string clientOrderId(std::string_view tag, std::int32_t orderNumber);

// Decimals that a fractional lot amount needs (0.001 gives 3, 0.5 gives 1, 1 gives 0).
int lotAmountDecimals(double lotAmount);

// A whole quantity equals its own floor.
bool isWholeQuantity(double qty);

// The body of a new order. A whole quantity goes out as a JSON integer, a fractional one as a
// string with as many decimals as the lot amount has. NaN prices are left out.
std::string newOrderBody(std::string_view symbol, OrderSide side, OrderType type, TimeInForce timeInForce, double qty,
                         double limitPrice, double stopPrice, double lotAmount, std::string_view clientOrderId);

// The body of a replacement (without the "#PATCH " prefix). Empty price texts are left out.
std::string replacementBody(double qty, TimeInForce timeInForce, std::string_view limitPrice,
                            std::string_view stopPrice, std::string_view clientOrderId);

}  // namespace kavory
