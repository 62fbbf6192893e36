// The brokerage's trading interface: account, market clock, assets, orders and positions, at
// the live or the paper endpoint. Used from the host's thread only; holds no lock.
//
// Values the caller supplies (symbols, order ids, client order ids, time bounds) are
// percent-encoded into the URL, so no value can change which resource a request reaches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/rest/account.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/market_clock.h"
#include "plugin/rest/order.h"
#include "plugin/rest/order_counter.h"
#include "plugin/rest/position.h"
#include "plugin/rest/response.h"

namespace kavory {

class Throttler;
class KavoryClient;

// The brokerage's code for a resource that does not exist (an order, a position).
inline constexpr std::int32_t kNotFoundCode = 40410000;
// The brokerage's answer to a client order id it has seen before.
inline constexpr std::string_view kDuplicateClientOrderId = "client_order_id must be unique";
// Reads of an order pending cancellation before a cancel that found it so is given up.
inline constexpr int kPendingCancelReads = 100;

struct ClientSetup {
  Throttler* throttler = nullptr;  // null: calls are not throttled
  std::string orderCounterName = kOrderCounterName;
  OrderCounter::SecondsClock counterClock = nullptr;
  // Fills a counter that this process has just created (nobody has drawn from it yet) from the
  // brokerage's order history, before the client hands out numbers from it.
  std::function<void(KavoryClient&, OrderCounter&)> restoreOrderCounter;
};

class KavoryClient {
 public:
  // Opens (or creates) the machine-wide order counter; throws std::runtime_error
  // "Failed to create shm. err=..." when its shared block cannot be had. A client made by an
  // earlier login should be released only after its successor exists, so that the counter
  // block stays held and is not restored twice.
  KavoryClient(const std::string& apiKey, const std::string& secretKey, bool paper, ClientSetup setup = {});
  KavoryClient(const KavoryClient&) = delete;
  KavoryClient& operator=(const KavoryClient&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& apiKey() const { return apiKey_; }
  // "Content-Type:application/json\nKVRY-API-KEY-ID:<key>\nKVRY-API-SECRET-KEY:<secret>".
  // The only place the secret lives; it is handed to the host's send function and never logged.
  const std::string& header() const { return header_; }
  // Whether this client sends exactly this key and secret.
  bool authenticatesAs(const std::string& apiKey, const std::string& secretKey) const;
  Throttler* throttler() const { return throttler_; }
  OrderCounter& orderCounter() { return *counter_; }

  // Set by the clock query; orders are refused while the market is closed.
  bool marketOpen = true;

  Response<Account> getAccount();
  Response<AccountBalance> getAccountBalance();
  Response<Clock> getClock();
  Response<Asset> getAsset(const std::string& symbol);
  Response<std::vector<Asset>> getAssets();
  // Orders of any status; `after` and `until` bound the list when not empty.
  Response<std::vector<Order>> getOrders(const std::string& after, const std::string& until);
  Response<Order> getOrder(const std::string& orderId);
  Response<Order> getOrderByClientOrderId(const std::string& clientOrderId);

  // Places an order with a new client order id tagged with `orderText`. A failed first attempt
  // is sent once more with a new id, except when the brokerage may already hold the first: then
  // the first id is looked up, and only an answer that no such order exists allows a second.
  Response<Order> submitOrder(const std::string& symbol, OrderSide side, OrderType type, TimeInForce timeInForce,
                              double qty, double limitPrice, double stopPrice, double lotAmount,
                              std::string_view orderText = {});
  Response<Order> replaceOrder(const std::string& orderId, TimeInForce timeInForce, const std::string& limitPrice,
                               const std::string& stopPrice, std::string_view tag, double qty);
  // A failed DELETE is confirmed by reading the order until it is no longer pending cancellation,
  // at most kPendingCancelReads times.
  Response<Order> cancelOrder(const std::string& orderId);
  Response<Position> getPosition(const std::string& symbol);

 private:
  template <class T>
  Response<T> get(std::string url, std::uint8_t replyLevel, std::uint8_t replyType);

  std::string baseUrl_;
  std::string apiKey_;
  std::string header_;
  Throttler* throttler_;
  std::unique_ptr<OrderCounter> counter_;
};

}  // namespace kavory
