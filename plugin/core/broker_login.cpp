// BrokerLogin: connects the plugin to one brokerage account, or logs out with a null user.
//
// The REST clients are rebuilt only when the key, the secret or the paper or live choice
// changes (the throttler only for another key), so that a repeated login keeps the
// machine-wide blocks it holds and the market-open flag the clients learned.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/stream_subscription.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/decimal_text.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/order_counter_restore.h"
#include "plugin/rest/throttler.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

constexpr std::size_t kAccountBufferSize = 1024;

bool sameWord(const char* text, const char* word) {
  for (; *text && *word; ++text, ++word) {
    const int a = std::tolower(static_cast<unsigned char>(*text));
    if (a != std::tolower(static_cast<unsigned char>(*word))) return false;
  }
  return *text == *word;
}

// True for the paper account, false for the live one, nothing for a type that names neither:
// a typo must not put real money at stake.
std::optional<bool> paperAccount(const char* type) {
  if (!type) return std::nullopt;
  if (sameWord(type, "Demo") || sameWord(type, "Paper")) return true;
  if (sameWord(type, "Real") || sameWord(type, "Live")) return false;
  return std::nullopt;
}

void refuseAccountType(const char* type) {
  std::string shown = type ? type : "";
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  showError("Login failed.");
  showError("Unknown account type \"" + shown +
            "\": Demo (or Paper) selects the paper account, Real (or Live) the live one");
}

void resetLoginState(PluginContext& ctx) {
  ctx.timeInForce = TimeInForce::fok;
  ctx.orderText.clear();
  settings().priceType = 0;
  ctx.nextOrderLotAmount.reset();
  ctx.symbolList.clear();
  ctx.seedsDue.clear();
  ctx.seedDue.clear();
  settings().adjustment = 3;
  ctx.seenAssets.clear();
  ctx.priceOrigins.clear();
  endRefusalWaits(ctx);
  ctx.assetListFetched = false;
}

void applyLogSettings() {
  pluginLog().setLevel(settings().logLevel);  // also lets a failed opening be tried again
  pluginLog().setTypeMask(settings().logType);
  for (const std::string& warning : settings().warnings) log(WARNING, logtype::kAll, "%s\n", warning.c_str());
}

void announce(const char* text) {
  showError(text);
  log(INFO, logtype::kAll, "%s\n", text);
}

bool clientsFit(const PluginContext& ctx, const std::string& user, const std::string& password, bool paper) {
  if (!ctx.client || ctx.client->apiKey() != user) return false;
  // Same key, other secret: a mistyped secret must be correctable by logging in again, and a
  // wrong one must not pass on the strength of an earlier login.
  if (!ctx.client->authenticatesAs(user, password)) return false;
  // Same key, other account type: the clients must reach the other endpoint.
  return ctx.client->baseUrl() == (paper ? settings().paperUrl : settings().liveUrl);
}

// Builds the new services before the old ones go, so that the order counter block stays held
// (a second restore would reuse numbers) and nothing points at a destroyed throttler. False,
// with the earlier services kept, when a machine-wide block cannot be had: `failure` says why.
bool buildServices(PluginContext& ctx, const std::string& user, const std::string& password, bool paper,
                   Status& failure) {
  std::unique_ptr<Throttler> throttler;
  if (!ctx.throttler || !ctx.client || ctx.client->apiKey() != user) {
    ThrottlerPolicy policy;
    policy.host = &ctx.host;
    throttler = Throttler::open(user, policy, failure);
    if (!throttler) return false;
  }
  Throttler* limit = throttler ? throttler.get() : ctx.throttler.get();

  ClientSetup setup;
  setup.throttler = limit;
  setup.orderCounterName = ctx.serviceSetup.orderCounterName;
  setup.counterClock = ctx.serviceSetup.counterClock;
  setup.restoreOrderCounter = &restoreOrderCounter;
  setup.pause = ctx.serviceSetup.pause;
  std::unique_ptr<KavoryClient> client =
      KavoryClient::open(ctx.host, settings(), user, password, paper, std::move(setup), failure);
  if (!client) return false;
  auto dataClient = std::make_unique<KavoryDataClient>(*client);

  // Swapped in; the previous objects leave in the reverse order of these declarations,
  // clients before the throttler they point at.
  if (throttler) ctx.throttler.swap(throttler);
  ctx.client.swap(client);
  ctx.dataClient.swap(dataClient);

  announce(settings().paidDataPlan ? "Use Kavory Pro Market Data" : "Use Kavory Basic Market Data");
  return true;
}

void openStream(PluginContext& ctx, const std::string& user, const std::string& password) {
  MarketDataStream& stream = *ctx.stream;
  const char* feed = settings().paidDataPlan ? "/v2/sip" : "/v2/iex";
  stream.setEndpoint(settings().streamUrl + feed, user, password);
  // A stream held elsewhere has said so itself, in its own message.
  if (!stream.open() && !stream.heldElsewhere())
    showError("Unable to open Kavory websocket. Prices will be pulled from REST API.");
}

int logout(PluginContext& ctx) {
  if (!ctx.stream) return 0;
  MarketDataStream& stream = *ctx.stream;
  log(INFO, logtype::kAll, "Logout\n");
  if (isAuthenticated(stream.state())) {
    stream.unsubscribe(stream.subscribedSymbols());
    stream.clearSubscriptions();
  }
  stream.closeByUser();
  return 0;
}

void checkFractionalLotAmount() {
  PluginSettings& s = settings();
  // Shares per lot divide filled quantities into lots: a value of 0, below 0 or not a number
  // (a value that is no number reads as 0) would turn every amount into nonsense.
  if (s.fractionalLotAmount > 0 && s.fractionalLotAmount <= 1) return;
  const std::string read = fixedDecimals(s.fractionalLotAmount, 6);
  s.fractionalLotAmount = 1.0;
  showError("Fractional qty disabled. Invalid config: KavoryFractionalLotAmount=" + read +
            " is outside (0, 1], above 0 and at most 1; 1 is used");
}

int login(const char* userText, const char* passwordText, const char* type, char* account) {
  PluginContext& ctx = context();
  if (!userText) return logout(ctx);
  const std::optional<bool> paperChoice = paperAccount(type);
  if (!paperChoice) {
    refuseAccountType(type);
    return 0;
  }
  const bool paper = *paperChoice;
  const std::string user = userText;
  const std::string password = passwordText ? passwordText : "";

  resetLoginState(ctx);
  applyLogSettings();

  if (!clientsFit(ctx, user, password, paper)) {
    Status failure;
    if (!buildServices(ctx, user, password, paper, failure)) {
      log(ERROR, logtype::kAll, "Login failed: %s\n", failure.message.c_str());
      showError(failure.message);
      return 0;
    }
  }
  announce(paper ? "Paper mode" : "Live mode");
  if (ctx.stream) openStream(ctx, user, password);

  Response<Account> result = ctx.client->getAccount();
  if (!result.succeeded()) {
    showError("Login failed.");
    showError(result.message);
    return 0;
  }
  checkFractionalLotAmount();
  const std::string& number = result.value.account_number;
  showError("Account " + number);
  if (account) {
    const std::size_t n = std::min(number.size(), kAccountBufferSize - 1);
    std::memcpy(account, number.data(), n);
    account[n] = '\0';
  }
  return 1;
}

}  // namespace
}  // namespace kavory

extern "C" int BrokerLogin(const char* user, const char* password, const char* type, char* account) {
  return kavory::guarded(0, [&] { return kavory::login(user, password, type, account); });
}
