#include "plugin/rest/order_body.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kavory {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::size_t kTagLength = 32;

void writeString(Writer& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeKey(Writer& w, const char* key) { w.Key(key); }

// "%f": six decimals, as the brokerage has always been sent prices.
std::string sixDecimals(double value) {
  char text[400];  // room for the widest double in fixed notation
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// Cut to eight decimals; the small addend keeps 0.29999999999 from losing its last step.
double cutToEightDecimals(double value) {
  const double scaled = (value + 0.000000001) * 100000000.0;
  if (!(std::fabs(scaled) < 9.2e18)) return value;  // beyond 64 bits nothing is left to cut
  return static_cast<double>(static_cast<std::int64_t>(scaled)) / 100000000.0;
}

}  // namespace

std::string clientOrderId(std::string_view tag, std::int32_t orderNumber) {
  std::string id(kClientOrderIdPrefix);
  if (!tag.empty()) {
    id.append(tag.substr(0, kTagLength));
    id.push_back('_');
  }
  id.append(std::to_string(orderNumber));
  return id;
}

int lotAmountDecimals(double lotAmount) {
  double x = std::fabs(cutToEightDecimals(lotAmount));
  int count = 0;
  // Bounded: after ~20 steps a double holds no fraction any more (and NaN stops at once).
  while (x - std::floor(x) > 0.000000001 && count < 32) {
    x *= 10;
    ++count;
  }
  return count;
}

bool isWholeQuantity(double qty) { return qty == std::floor(qty); }

std::string newOrderBody(std::string_view symbol, OrderSide side, OrderType type, TimeInForce timeInForce,
                         double qty, double limitPrice, double stopPrice, double lotAmount,
                         std::string_view clientOrderId) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  writeKey(w, "symbol");
  writeString(w, symbol);
  writeKey(w, "qty");
  if (isWholeQuantity(qty)) {
    // Host quantities fit 32 bits; a wider whole number is written as it is rather than wrapped.
    if (qty >= std::numeric_limits<std::int32_t>::min() && qty <= std::numeric_limits<std::int32_t>::max())
      w.Int(static_cast<std::int32_t>(qty));
    else
      w.Double(qty);
  } else {
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", lotAmountDecimals(lotAmount), cutToEightDecimals(qty));
    writeString(w, text);
  }
  writeKey(w, "side");
  writeString(w, textOf(side));
  writeKey(w, "type");
  writeString(w, textOf(type));
  writeKey(w, "time_in_force");
  writeString(w, textOf(timeInForce));
  if (!std::isnan(limitPrice)) {
    writeKey(w, "limit_price");
    writeString(w, sixDecimals(limitPrice));
  }
  if (!std::isnan(stopPrice)) {
    writeKey(w, "stop_price");
    writeString(w, sixDecimals(stopPrice));
  }
  writeKey(w, "client_order_id");
  writeString(w, clientOrderId);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string replacementBody(double qty, TimeInForce timeInForce, std::string_view limitPrice,
                            std::string_view stopPrice, std::string_view clientOrderId) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  writeKey(w, "qty");
  writeString(w, sixDecimals(qty));
  writeKey(w, "time_in_force");
  writeString(w, textOf(timeInForce));
  if (!limitPrice.empty()) {
    writeKey(w, "limit_price");
    writeString(w, limitPrice);
  }
  if (!stopPrice.empty()) {
    writeKey(w, "stop_price");
    writeString(w, stopPrice);
  }
  writeKey(w, "client_order_id");
  writeString(w, clientOrderId);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace kavory
