// Order replies for the entry point tests: the fake brokerage echoes the client order id that
// the plugin sent, so the trade id the host gets is the number the plugin drew.
#pragma once

#include <string>

#include "tests/support/fake_host.h"

namespace kavory::testing {

// The value of a string member in a compact JSON body, empty when absent.
inline std::string bodyMember(const std::string& body, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const std::size_t at = body.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return body.substr(from, body.find('"', from) - from);
}

struct OrderFields {
  std::string id = "o1";
  std::string status = "accepted";
  std::string symbol = "AAPL";
  std::string side = "buy";
  std::string type = "market";
  std::string timeInForce = "day";
  double qty = 10;
  double filledQty = 0;
  double filledAvgPrice = 0;
  std::string clientOrderId;
};

inline std::string orderJson(const OrderFields& o) {
  return R"({"id":")" + o.id + R"(","client_order_id":")" + o.clientOrderId + R"(","symbol":")" + o.symbol +
         R"(","side":")" + o.side + R"(","type":")" + o.type + R"(","time_in_force":")" + o.timeInForce +
         R"(","qty":")" + std::to_string(o.qty) + R"(","filled_qty":")" + std::to_string(o.filledQty) +
         R"(","filled_avg_price":")" + std::to_string(o.filledAvgPrice) + R"(","status":")" + o.status + R"("})";
}

// A reply to a submission or replacement that carries the id the plugin sent.
inline std::function<HttpReply(const HttpCall&)> echoOrder(OrderFields fields) {
  return [fields](const HttpCall& call) {
    OrderFields o = fields;
    o.clientOrderId = bodyMember(call.body, "client_order_id");
    return HttpReply{orderJson(o)};
  };
}

}  // namespace kavory::testing
