#include "plugin/rest/order_body.h"

#include <cmath>
#include <limits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin/rest/decimal_text.h"

namespace kavory {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::size_t kTagLength = 32;

void writeString(Writer& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeKey(Writer& w, const char* key) { w.Key(key); }

// Six decimals, as the brokerage has always been sent prices.
std::string sixDecimals(double value) { return fixedDecimals(value, 6); }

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
  if (!std::isfinite(lotAmount)) return 0;
  // Counted in the text of the amount cut to eight decimals. Multiplying by ten until no
  // fraction is left counts differently where the processor keeps more precision between the
  // steps (the x87 unit of 32-bit Windows): there 0.001 counted far more than 3 decimals, and
  // quantities went out with twenty.
  const std::string text = fixedDecimals(cutToEightDecimals(std::fabs(lotAmount)), 8);
  const std::size_t point = text.find('.');
  if (point == std::string::npos) return 0;
  const std::size_t last = text.find_last_not_of('0');
  return last > point ? static_cast<int>(last - point) : 0;
}

bool isWholeQuantity(double qty) { return qty == std::floor(qty); }

std::string newOrderBody(std::string_view symbol, OrderSide side, OrderType type, TimeInForce timeInForce, double qty,
                         double limitPrice, double stopPrice, double lotAmount, std::string_view clientOrderId) {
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
    writeString(w, fixedDecimals(cutToEightDecimals(qty), lotAmountDecimals(lotAmount)));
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
