// BrokerTime and BrokerAccount: the host's polls of the market clock and of the account's
// amounts. One request each time, no cache: the host decides how often to ask.
#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_date.h"
#include "plugin/core/plugin_context.h"
#include "plugin/rest/kavory_client.h"

namespace kavory {
namespace {

constexpr int kClockFailed = 0;
constexpr int kMarketClosed = 1;
constexpr int kMarketOpen = 2;

int readClock(double* time) {
  KavoryClient* client = context().client.get();
  if (!client) return kClockFailed;
  Response<Clock> clock = client->getClock();
  if (!clock.succeeded()) return kClockFailed;
  // Orders are refused while the market is closed, until a later poll finds it open.
  client->marketOpen = clock.value.is_open;
  if (time) *time = hostDateOf(clock.value.timestamp);
  return clock.value.is_open ? kMarketOpen : kMarketClosed;
}

int readAccount(double* balance, double* tradeValue) {
  KavoryClient* client = context().client.get();
  if (!client) return 0;
  Response<AccountBalance> account = client->getAccountBalance();
  if (!account.succeeded()) return 0;
  if (balance) *balance = account.value.cash;
  if (tradeValue) *tradeValue = account.value.equity - account.value.cash;
  return 1;
}

}  // namespace
}  // namespace kavory

extern "C" int BrokerTime(double* time) {
  return kavory::guarded(0, [&] { return kavory::readClock(time); });
}

extern "C" int BrokerAccount(const char*, double* balance, double* tradeValue, double*) {
  return kavory::guarded(0, [&] { return kavory::readAccount(balance, tradeValue); });
}
