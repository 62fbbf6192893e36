/*
 * Builds the brokerage's trading requests, hands each to request() and settles what became of an
 * order when the answer leaves that open. Queries go through get, submissions and replacements
 * through send, and all share the header block, throttler, host table and pause of the client.
 * submitOrder and replaceOrder draw a number from the order counter for the client order id, and
 * that id is what a later lookup asks for. open therefore puts the counter in place before the
 * caller receives the client.
 */
#include "plugin/rest/kavory_client.h"

#include "plugin/log/plugin_log.h"
#include "plugin/rest/order_body.h"
#include "plugin/rest/request.h"
#include "plugin/rest/url_encoding.h"

namespace kavory {

namespace {
// The constructor and authenticatesAs both build the block here, so comparing two blocks compares
// key and secret exactly. A change of layout has to stay in this one function.
std::string authenticationHeader(const std::string& apiKey, const std::string& secretKey) {
  return "Content-Type:application/json\nKVRY-API-KEY-ID:" + apiKey + "\nKVRY-API-SECRET-KEY:" + secretKey;
}

// Refused before anything was sent: no time stamp, as nothing was asked of the brokerage.
Response<Order> refusal(const char* message) {
  Response<Order> refused;
  refused.code = 1;
  refused.message = message;
  return refused;
}
}  // namespace

// Auction orders pass whatever their type, while gtc passes for limit orders only: a gtc stop
// order or a day limit order is turned away.
bool acceptedWhileClosed(OrderType type, TimeInForce timeInForce) {
  return timeInForce == TimeInForce::opg || timeInForce == TimeInForce::cls ||
         (type == OrderType::limit && timeInForce == TimeInForce::gtc);
}

bool sameOrder(const Order& held, const std::string& symbol, OrderSide side, double qty) {
  // Quantities are doubles, so they match within 1e-9 instead of exactly: 10 matches 10.0000000001
  // but not 10.00000001. Prices and order type are not compared.
  return held.symbol == symbol && held.side == side && held.qty > qty - 1e-9 && held.qty < qty + 1e-9;
}

// The range is half open: 50000000 and 59999999 count, 60000000 and kNotFoundCode (40410000) do
// not.
bool isServerError(std::int32_t code) { return code >= 50000000 && code < 60000000; }

std::unique_ptr<KavoryClient> KavoryClient::open(const HostCalls& host, const ServiceSettings& settings,
                                                 const std::string& apiKey, const std::string& secretKey, bool paper,
                                                 ClientSetup setup, Status& failure) {
  std::unique_ptr<OrderCounter> counter = OrderCounter::open(setup.orderCounterName, setup.counterClock, failure);
  if (!counter) return nullptr;
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<KavoryClient> client(new KavoryClient(host, settings, apiKey, secretKey, paper, setup));
  // The client has no counter of its own yet at this point. The callback must fill the counter it
  // is passed and may query orders, but must not call orderCounter(), submitOrder or replaceOrder,
  // which dereference counter_.
  if (counter->created() && setup.restoreOrderCounter) setup.restoreOrderCounter(*client, *counter);
  counter->logState();
  client->counter_ = std::move(counter);
  return client;
}

// The host table and settings are kept by reference, but the base URL is copied: a URL changed in
// the settings later reaches only clients opened after that.
KavoryClient::KavoryClient(const HostCalls& host, const ServiceSettings& settings, const std::string& apiKey,
                           const std::string& secretKey, bool paper, const ClientSetup& setup)
    : host_(host),
      settings_(settings),
      baseUrl_(paper ? settings.paperUrl : settings.liveUrl),
      apiKey_(apiKey),
      header_(authenticationHeader(apiKey, secretKey)),
      throttler_(setup.throttler),
      pause_(setup.pause) {}

bool KavoryClient::authenticatesAs(const std::string& apiKey, const std::string& secretKey) const {
  return header_ == authenticationHeader(apiKey, secretKey);
}

template <class T>
Response<T> KavoryClient::get(std::string url, std::uint8_t replyLevel, std::uint8_t replyType) {
  Response<T> out;
  // The null body is what makes this a GET.
  request(out, {std::move(url), header_, nullptr, replyLevel, replyType, throttler_, host_, pause_});
  return out;
}

RequestOutcome KavoryClient::send(Response<Order>& out, const std::string& url, const std::string& body) {
  return request(out, {url, header_, body.c_str(), DEBUG, logtype::kOrder, throttler_, host_, pause_});
}

Response<Account> KavoryClient::getAccount() {
  return get<Account>(baseUrl_ + "/v2/account", DEBUG, logtype::kAccount);
}

Response<AccountBalance> KavoryClient::getAccountBalance() {
  // Same resource as getAccount, read into a different record.
  return get<AccountBalance>(baseUrl_ + "/v2/account", DEBUG, logtype::kBalance);
}

Response<Clock> KavoryClient::getClock() { return get<Clock>(baseUrl_ + "/v2/clock", TRACE, logtype::kClock); }

Response<Asset> KavoryClient::getAsset(const std::string& symbol) {
  return get<Asset>(baseUrl_ + "/v2/assets/" + percentEncode(symbol), TRACE, logtype::kAll);
}

Response<std::vector<Asset>> KavoryClient::getAssets() {
  return get<std::vector<Asset>>(baseUrl_ + "/v2/assets?asset_class=us_equity&status=active", TRACE, logtype::kAll);
}

Response<std::vector<Order>> KavoryClient::getOrders(const std::string& after, const std::string& until) {
  // The query already has its first parameter, so each bound that is given can be appended with
  // "&".
  std::string url = baseUrl_ + "/v2/orders?status=all";
  if (!after.empty()) url += "&after=" + percentEncode(after);
  if (!until.empty()) url += "&until=" + percentEncode(until);
  return get<std::vector<Order>>(std::move(url), TRACE, logtype::kOrder);
}

Response<Order> KavoryClient::getOrder(const std::string& orderId) {
  return get<Order>(baseUrl_ + "/v2/orders/" + percentEncode(orderId), DEBUG, logtype::kOrder);
}

Response<Order> KavoryClient::getOrderByClientOrderId(const std::string& clientOrderId) {
  return get<Order>(baseUrl_ + "/v2/orders:by_client_order_id?client_order_id=" + percentEncode(clientOrderId), DEBUG,
                    logtype::kOrder);
}

Response<Position> KavoryClient::getPosition(const std::string& symbol) {
  return get<Position>(baseUrl_ + "/v2/positions/" + percentEncode(symbol), DEBUG, logtype::kPosition);
}

Response<Order> KavoryClient::submitOrder(const std::string& symbol, OrderSide side, OrderType type,
                                          TimeInForce timeInForce, double qty, double limitPrice, double stopPrice,
                                          double lotAmount, std::string_view orderText) {
  // Both refusals come before a number is drawn, so a refused order uses up no client order id.
  if (!marketOpen && !acceptedWhileClosed(type, timeInForce)) return refusal("Market Close.");
  // A quantity of 0.5 passes as a market day order and is refused as a limit day order. While the
  // market is closed the check above has already turned both away.
  if (!isWholeQuantity(qty) && !(type == OrderType::market && timeInForce == TimeInForce::day))
    return refusal("Fractional qty only for Market and Day order type");

  // Drawn outside the loop so that a repeated try keeps its id. Only the duplicate branch below
  // replaces it.
  std::string id = clientOrderId(orderText, counter_->next());
  for (int attempt = 1;; ++attempt) {
    // Built anew in each round because the id may have changed since the last one.
    const std::string body = newOrderBody(symbol, side, type, timeInForce, qty, limitPrice, stopPrice, lotAmount, id);
    log(DEBUG, logtype::kOrder, "--> POST %s/v2/orders\n", baseUrl_.c_str());
    log(TRACE, logtype::kOrder, "Data:\n%s\n", body.c_str());
    Response<Order> result;
    const RequestOutcome outcome = send(result, baseUrl_ + "/v2/orders", body);
    if (result.succeeded() || attempt == kSubmitTries) return result;

    if (outcome == RequestOutcome::Answered && result.message == kDuplicateClientOrderId) {
      // A copy of this very order, sent before by a host that repeated the request, or another
      // order that drew the same number (another machine, an order history not restored).
      Response<Order> held = getOrderByClientOrderId(id);
      if (held.succeeded() && sameOrder(held.value, symbol, side, qty)) return held;
      counter_->bump();
      id = clientOrderId(orderText, counter_->next());
      continue;
    }
    if (outcome == RequestOutcome::Unknown || (outcome == RequestOutcome::Answered && isServerError(result.code))) {
      // The brokerage may hold this order although no answer said so; ask for it by its id.
      // Sent again under the same id, a copy that arrives late is refused as a duplicate.
      log(WARNING, logtype::kOrder, "Order %s: %s. Looking it up before sending again\n", id.c_str(),
          result.message.c_str());
      Response<Order> held = getOrderByClientOrderId(id);
      if (held.succeeded()) return held;
      // Only a definite "not found" allows another send. If the lookup fails in some other way,
      // whether the order exists is still open, so the submission's own failure is returned.
      if (held.code != kNotFoundCode) return result;
      continue;
    }
    // An abort asked for by the host also counts as not sent, but it must end the submission
    // instead of starting another try.
    if (outcome == RequestOutcome::NotSent && result.message != kAborted) continue;  // nothing left the host
    return result;  // refused: sending it again would be refused the same way
  }
}

Response<Order> KavoryClient::replaceOrder(const std::string& orderId, TimeInForce timeInForce,
                                           const std::string& limitPrice, const std::string& stopPrice,
                                           std::string_view orderText, double qty) {
  const std::string id = clientOrderId(orderText, counter_->next());
  // The host's send function takes no HTTP method, so the method travels as a prefix of the body,
  // as "#DELETE" does in cancelOrder.
  const std::string body = "#PATCH " + replacementBody(qty, timeInForce, limitPrice, stopPrice, id);
  Response<Order> out;
  const RequestOutcome outcome = send(out, baseUrl_ + "/v2/orders/" + percentEncode(orderId), body);
  // A replacement is sent once and never repeated; only an unknown outcome leads to the lookup.
  if (out.succeeded() || outcome != RequestOutcome::Unknown) return out;
  // The brokerage may have replaced the order although no answer said so.
  Response<Order> held = getOrderByClientOrderId(id);
  // If the lookup finds nothing, the caller gets the failure of the replacement itself, not that
  // of the lookup.
  return held.succeeded() ? held : out;
}

Response<Order> KavoryClient::cancelOrder(const std::string& orderId) {
  log(DEBUG, logtype::kAll, "--> DELETE %s/v2/orders/%s\n", baseUrl_.c_str(), orderId.c_str());
  Response<Order> out;
  request(out, {baseUrl_ + "/v2/orders/" + percentEncode(orderId), header_, "#DELETE", DEBUG, logtype::kOrder,
                throttler_, host_, pause_});
  if (out.succeeded()) return out;

  // The DELETE may have failed because the order is already gone or on its way out. An order
  // that stays on its way out is given up after a bounded number of reads: the host's thread
  // waits here.
  Pacing pacing = kOrderReadPacing;
  // The pacing is a local copy, so each cancel starts its waits from the beginning.
  for (int reads = 1;; ++reads) {
    Response<Order> check = getOrder(orderId);
    // A failed read leaves the status empty, which is not "pending_cancel", so it ends the loop as
    // a failed cancel.
    const std::string status = check.succeeded() ? check.value.status : std::string();
    // An order that has reached a final state counts as success here, even though the DELETE
    // itself failed.
    if (check.succeeded() && isFinal(check.value)) return check;
    // The order of the tests matters: the read limit is checked before pausing, so there are at
    // most 99 pauses between 100 reads and none after the last. A pause that returns false,
    // because the host gave up, ends in the failure below.
    if (status == "pending_cancel" && reads < kPendingCancelReads && pause(pacing.next())) continue;
    log(WARNING, logtype::kAll, "failed to cancel order %s. order status=%s\n", orderId.c_str(), status.c_str());
    Response<Order> failed;
    failed.code = 1;
    failed.message = "Failed to cancel order";
    return failed;
  }
}

}  // namespace kavory
