/*
 * Reads order replies from JSON text into Order records and checks how each kind of member is
 * converted. Amounts may arrive as text or as numbers, and unknown enumeration texts fall back to
 * a fixed value without failing the reply. The trade id is not a member of the reply but is
 * derived from the client order id.
 */
#include "plugin/rest/order.h"

#include <gtest/gtest.h>

#include "plugin/rest/reply_reader.h"

namespace kavory {
namespace {

Response<Order> read(const std::string& text) {
  Response<Order> out;
  readReply(text, out);
  return out;
}

// The amounts mix quoted and bare numbers on purpose, and both read alike. A null price reads as 0
// and a null time as an empty text.
TEST(OrderReader, ReadsAFullReply) {
  const auto r = read(R"({"id": "61e69015", "client_order_id": "VELTO_Breakout_42", "symbol": "SPY",
      "asset_class": "us_equity", "qty": "0.5", "filled_qty": "0.25", "type": "stop_limit", "side": "buy",
      "time_in_force": "gtc", "limit_price": "412.5", "stop_price": null, "filled_avg_price": 411.75,
      "status": "partially_filled", "extended_hours": false, "created_at": "2024-01-02T15:00:00.1Z",
      "canceled_at": null})");
  ASSERT_EQ(r.code, 0) << r.message;
  const Order& o = r.value;
  EXPECT_EQ(o.id, "61e69015");
  EXPECT_EQ(o.tradeId, 42);
  EXPECT_EQ(o.qty, 0.5);
  EXPECT_EQ(o.filled_qty, 0.25);
  EXPECT_EQ(o.type, OrderType::stop_limit);
  EXPECT_EQ(o.side, OrderSide::buy);
  EXPECT_EQ(o.time_in_force, TimeInForce::gtc);
  EXPECT_EQ(o.limit_price, 412.5);
  EXPECT_EQ(o.stop_price, 0);
  EXPECT_EQ(o.filled_avg_price, 411.75);
  EXPECT_EQ(o.status, "partially_filled");
  EXPECT_EQ(o.created_at, "2024-01-02T15:00:00.1Z");  // order times stay texts
  EXPECT_EQ(o.canceled_at, "");
}

// Matching is by exact case, so "BUY" is not a purchase either. None of these replies fails, so a
// caller sees the fallback value and no error.
TEST(OrderReader, UnknownOrAbsentEnumerationsReadAsTheirFirstValueButSideSells) {
  const auto r = read(R"({"type": "bracket"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.type, OrderType::market);
  EXPECT_EQ(r.value.time_in_force, TimeInForce::day);
  EXPECT_EQ(r.value.side, OrderSide::sell);  // no side is no purchase
  EXPECT_EQ(read(R"({"side": "BUY"})").value.side, OrderSide::sell);
  EXPECT_EQ(read(R"({"time_in_force": "fok", "type": "trailing_stop"})").value.time_in_force, TimeInForce::fok);
}

// The id must start with the exact prefix, and everything after its last underscore must be digits
// that fit 32 signed bits. "VELTO_a_b_12" gives 12, while 2435100001 exceeds 2147483647 and gives
// 0, not a truncated number.
TEST(OrderReader, DerivesTheTradeIdFromOurClientOrderIdsOnly) {
  const struct {
    const char* id;
    std::int32_t tradeId;
  } cases[] = {
      {"VELTO_17", 17},
      {"VELTO_SPY Long_17", 17},
      {"VELTO_a_b_12", 12},
      {"VELTO_2435100001", 0},
      {"VELTO_12_b", 0},
      {"VELTO_17a", 0},
      {"VELTO_", 0},
      {"velto_12", 0},
      {"other_12", 0},
      {"VELTO_-5", 0},
      {"VELTO_2147483647", 2147483647},
      {"VELTO_99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = read(std::string(R"({"client_order_id": ")") + c.id + "\"}");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.value.tradeId, c.tradeId);
    // The text is kept even when no trade id could be derived from it.
    EXPECT_EQ(r.value.client_order_id, c.id);
  }
}

// The text member before the array is passed over, the number inside the array is dropped, and the
// second array is not read, which leaves a and b.
TEST(OrderListReader, ReadsTheFirstArrayMemberAndSkipsNonObjects) {
  Response<std::vector<Order>> out;
  readReply(R"({"next": "x", "orders": [{"id": "a"}, 3, {"id": "b"}], "more": [{"id": "c"}]})", out);
  ASSERT_EQ(out.code, 0);
  ASSERT_EQ(out.value.size(), 2u);
  EXPECT_EQ(out.value[0].id, "a");
  EXPECT_EQ(out.value[1].id, "b");
}

}  // namespace
}  // namespace kavory
