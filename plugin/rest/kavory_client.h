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
#include "plugin/rest/host_calls.h"
#include "plugin/rest/market_clock.h"
#include "plugin/rest/order.h"
#include "plugin/rest/order_counter.h"
#include "plugin/rest/pacing.h"
#include "plugin/rest/position.h"
#include "plugin/rest/response.h"
#include "plugin/rest/service_settings.h"

namespace kavory {

class Throttler;
class KavoryClient;
enum class RequestOutcome;

// Orders the brokerage takes while the market is closed and queues for the next session: for
// the opening or closing auction, and limit orders good till canceled.
bool acceptedWhileClosed(OrderType type, TimeInForce timeInForce);

// Whether an order the brokerage holds is the one described (a copy of it sent before).
bool sameOrder(const Order& held, const std::string& symbol, OrderSide side, double qty);

// A brokerage error number of a server error (HTTP 5xx): the request may have been acted on.
bool isServerError(std::int32_t code);

// The brokerage's code for a resource that does not exist (an order, a position).
inline constexpr std::int32_t kNotFoundCode = 40410000;
// The brokerage's answer to a client order id it has seen before.
inline constexpr std::string_view kDuplicateClientOrderId = "client_order_id must be unique";
// Reads of an order pending cancellation before a cancel that found it so is given up.
inline constexpr int kPendingCancelReads = 100;
// Tries of one submission, all under the one client order id (a lost reply, a server error).
inline constexpr int kSubmitTries = 3;

struct ClientSetup {
  Throttler* throttler = nullptr;  // null: calls are not throttled
  std::string orderCounterName = kOrderCounterName;
  OrderCounter::SecondsClock counterClock = nullptr;
  // Fills a counter that this process has just created (nobody has drawn from it yet) from the
  // brokerage's order history, before the client hands out numbers from it.
  std::function<void(KavoryClient&, OrderCounter&)> restoreOrderCounter;
  // The pauses of waits on the brokerage (order reads, rate-limit answers); null:
  // pauseWithProgress. Tests pass one that moves their clock instead.
  PauseFn pause = nullptr;
};

class KavoryClient {
 public:
  // A client with the machine-wide order counter opened (or created); null when the counter's
  // shared block cannot be had, with `failure` "Failed to create shm. err=...". A client made by
  // an earlier login should be released only after its successor exists, so that the counter
  // block stays held and is not restored twice.
  //
  // `host` and `settings` are the owner's, read at each call, and outlive the client.
  static std::unique_ptr<KavoryClient> open(const HostCalls& host, const ServiceSettings& settings,
                                            const std::string& apiKey, const std::string& secretKey, bool paper,
                                            ClientSetup setup, Status& failure);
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

  // Set by the clock query. While the market is closed, only orders the brokerage queues for
  // the next session are sent (acceptedWhileClosed).
  bool marketOpen = true;

  // Waits `length` as the client's waits do; false when the host asked to give up.
  bool pause(std::chrono::milliseconds length) const {
    return pause_ ? pause_(length) : pauseWithProgress(host_, length);
  }
  PauseFn pauseFunction() const { return pause_; }  // null: pauseWithProgress
  const HostCalls& host() const { return host_; }
  const ServiceSettings& settings() const { return settings_; }

  Response<Account> getAccount();
  Response<AccountBalance> getAccountBalance();
  Response<Clock> getClock();
  Response<Asset> getAsset(const std::string& symbol);
  Response<std::vector<Asset>> getAssets();
  // Orders of any status; `after` and `until` bound the list when not empty.
  Response<std::vector<Order>> getOrders(const std::string& after, const std::string& until);
  Response<Order> getOrder(const std::string& orderId);
  Response<Order> getOrderByClientOrderId(const std::string& clientOrderId);

  // Places an order under a new client order id tagged with `orderText`. Every try carries the
  // same id, so the brokerage itself refuses a second copy. After a reply that was lost or
  // unreadable, or a server error, the id is looked up before the next try: an order found is
  // the answer. "client_order_id must be unique" for an order that matches this one (symbol,
  // side, quantity) is that order, sent before; only a different order under the id moves the
  // counter on to a new one.
  Response<Order> submitOrder(const std::string& symbol, OrderSide side, OrderType type, TimeInForce timeInForce,
                              double qty, double limitPrice, double stopPrice, double lotAmount,
                              std::string_view orderText = {});
  // Replaces a working order by one under a new client order id tagged with `orderText`, as a
  // new order's is, so that the replacement is found by its trade id after a reload. A reply
  // that was lost is looked up by that id before the replacement counts as failed.
  Response<Order> replaceOrder(const std::string& orderId, TimeInForce timeInForce, const std::string& limitPrice,
                               const std::string& stopPrice, std::string_view orderText, double qty);
  // A failed DELETE is confirmed by reading the order, paced, until it is no longer pending
  // cancellation, at most kPendingCancelReads times.
  Response<Order> cancelOrder(const std::string& orderId);
  Response<Position> getPosition(const std::string& symbol);

 private:
  KavoryClient(const HostCalls& host, const ServiceSettings& settings, const std::string& apiKey,
               const std::string& secretKey, bool paper, const ClientSetup& setup);
  template <class T>
  Response<T> get(std::string url, std::uint8_t replyLevel, std::uint8_t replyType);
  // Sends one try of a submission or replacement; the outcome says whether it may have acted.
  RequestOutcome send(Response<Order>& out, const std::string& url, const std::string& body);

  const HostCalls& host_;
  const ServiceSettings& settings_;
  std::string baseUrl_;
  std::string apiKey_;
  std::string header_;
  Throttler* throttler_;
  PauseFn pause_;
  std::unique_ptr<OrderCounter> counter_;
};

}  // namespace kavory
