#include "plugin/rest/order_counter_restore.h"

#include <string>

#include "plugin/log/plugin_log.h"
#include "plugin/rest/kavory_client.h"

namespace kavory {
namespace {

constexpr int kPasses = 10;

OrderCounter::Record recordAfter(std::int32_t orderNumber, std::int32_t todayPrefix) {
  if (orderNumber / 100000 != todayPrefix) return {1, 0};
  const std::int32_t inDay = orderNumber % 100000;
  return {orderNumber % 10000, inDay - orderNumber % 10000};
}

// The next page must end before the last listed order. Its submission time (or creation time,
// for an order never submitted) moves the window back; the cancellation time is empty for
// most orders and would ask for the same page again.
std::string pageEndBefore(const Order& last) {
  return !last.submitted_at.empty() ? last.submitted_at : last.created_at;
}

}  // namespace

void restoreOrderCounter(KavoryClient& client, OrderCounter& counter) {
  std::string until;
  for (int pass = 0; pass < kPasses; ++pass) {
    Response<std::vector<Order>> page = client.getOrders("", until);
    if (!page.succeeded()) continue;  // a failed request uses up a pass
    if (page.value.empty()) return;   // nothing older is left
    for (const Order& order : page.value) {
      if (order.client_order_id.compare(0, kClientOrderIdPrefix.size(), kClientOrderIdPrefix) != 0) continue;
      log(DEBUG, logtype::kAll, "cleintOrderId=%s\n", order.client_order_id.c_str());
      if (order.tradeId == 0) continue;
      counter.store(recordAfter(order.tradeId, counter.datePrefix()));
      return;
    }
    const std::string next = pageEndBefore(page.value.back());
    if (next.empty()) return;  // no time to page back by: the same page would come again
    until = next;
  }
}

}  // namespace kavory
