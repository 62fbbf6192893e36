#include "plugin/core/rest_price_cache.h"

#include <limits>
#include <sstream>

#include "platform/clock.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/request.h"

namespace kavory {
namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;
constexpr platform::MonotonicTime kNever = RestPriceTurn::kNever;

bool insideWindow(platform::MonotonicTime now, platform::MonotonicTime at) {
  if (at == kNever) return false;
  const auto age = now - at;
  return age >= age.zero() && age <= kRestPollWindow;
}

std::vector<std::string> symbolsOf(const std::string& part) {
  std::vector<std::string> symbols;
  std::stringstream list(part);
  for (std::string symbol; std::getline(list, symbol, ',');) symbols.push_back(symbol);
  return symbols;
}

// Cuts symbolList anew when it changed. A part that stayed the same, or only grew by symbols
// seen since, keeps its answer's age (a symbol that joined it after the answer is asked for
// alone until the part's next refresh). True when no part stayed, so that no earlier answer
// belongs to the turn any more.
bool followList(const PluginContext& ctx, RestPriceTurn& turn) {
  if (!turn.parts.empty() && turn.list == ctx.symbolList) return false;
  std::vector<std::string> parts = ctx.dataClient->latestPriceParts(ctx.symbolList);
  std::vector<platform::MonotonicTime> answeredAt(parts.size(), kNever);
  bool kept = false;
  for (std::size_t i = 0; i < parts.size() && i < turn.parts.size(); ++i)
    if (parts[i].compare(0, turn.parts[i].size(), turn.parts[i]) == 0 &&
        (parts[i].size() == turn.parts[i].size() || parts[i][turn.parts[i].size()] == ',')) {
      answeredAt[i] = turn.answeredAt[i];
      kept = true;
    }
  turn.partOf.clear();
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (std::string& symbol : symbolsOf(parts[i])) turn.partOf.emplace(std::move(symbol), i);
  turn.list = ctx.symbolList;
  turn.parts = std::move(parts);
  turn.answeredAt = std::move(answeredAt);
  return !kept;
}

// The part the next request takes: the one answered longest ago, the asked one among those
// never answered.
std::size_t nextInTurn(const RestPriceTurn& turn, std::size_t asked) {
  std::size_t oldest = asked < turn.parts.size() ? asked : 0;
  for (std::size_t i = 0; i < turn.parts.size(); ++i)
    if (turn.answeredAt[i] < turn.answeredAt[oldest]) oldest = i;
  return oldest;
}

// Holds the host's thread, as the throttler does, until this kind's window has passed; false
// when the host asked to give up.
bool waitForWindow(const PluginContext& ctx, const RestPriceTurn& turn) {
  while (insideWindow(ctx.monotonicNow(), turn.lastRefresh)) {
    if (!hostProgress(1)) return false;
    platform::yieldThread();
  }
  return true;
}

template <class T, class Fetch>
bool refresh(PluginContext& ctx, Response<T>& cached, RestPriceTurn& turn, const std::string& symbol, Fetch fetch,
             const char* what) {
  if (followList(ctx, turn)) {
    cached.value.clear();
    turn.served.clear();
  }
  const auto found = turn.partOf.find(symbol);
  const std::size_t asked = found == turn.partOf.end() ? turn.parts.size() : found->second;
  const bool known = asked < turn.parts.size();
  if (settings().paidDataPlan && known && cached.succeeded() &&
      insideWindow(ctx.monotonicNow(), turn.answeredAt[asked]) && cached.value.count(symbol) &&
      turn.served.insert(symbol).second)
    return true;  // its first price, which its part's answer just gave
  if (!settings().paidDataPlan && cached.succeeded()) {
    const platform::MonotonicTime now = ctx.monotonicNow();
    if (known && insideWindow(now, turn.answeredAt[asked])) return true;
    if (insideWindow(now, turn.lastRefresh)) {
      if (!known || turn.answeredAt[asked] != kNever) return true;  // an older part of the turn
      if (!waitForWindow(ctx, turn)) {
        showError(std::string("Failed to get ") + what + " for " + turn.parts[asked] + " error: " + kAborted);
        return false;
      }
    }
  }

  const std::size_t part = settings().paidDataPlan && known ? asked : nextInTurn(turn, asked);
  Response<T> answer = fetch(*ctx.dataClient, turn.parts[part]);
  if (!answer.succeeded()) {
    // The older parts' answers stay; the failure makes the next call ask at once.
    cached.code = answer.code;
    cached.message = answer.message;
    cached.time = answer.time;
    showError(std::string("Failed to get ") + what + " for " + turn.parts[part] + " error: " + answer.message);
    return false;
  }
  // The part's symbols are answered anew: one the brokerage left out is no longer served.
  for (const std::string& partSymbol : symbolsOf(turn.parts[part])) cached.value.erase(partSymbol);
  for (auto& [answered, record] : answer.value) cached.value.insert_or_assign(answered, std::move(record));
  cached.code = 0;
  cached.message = answer.message;
  ctx.lastRestPoll = ctx.monotonicNow();
  cached.time = ctx.nowMillis() * kNanosPerMilli;  // when it was answered, as every Response says
  turn.answeredAt[part] = ctx.lastRestPoll;
  turn.lastRefresh = ctx.lastRestPoll;
  turn.served.insert(symbol);
  return true;
}

}  // namespace

bool refreshLastQuotes(PluginContext& ctx, const std::string& symbol) {
  return refresh(
      ctx, ctx.lastQuotes, ctx.quoteTurn, symbol,
      [](KavoryDataClient& data, const std::string& symbols) { return data.getLastQuotes(symbols); }, "lastQuotes");
}

bool refreshLastTrades(PluginContext& ctx, const std::string& symbol) {
  return refresh(
      ctx, ctx.lastTrades, ctx.tradeTurn, symbol,
      [](KavoryDataClient& data, const std::string& symbols) { return data.getLastTrades(symbols); }, "lastTrades");
}

}  // namespace kavory
