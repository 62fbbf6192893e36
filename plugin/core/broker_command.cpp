// BrokerCommand: the host's standard queries, the order and price settings for the following
// calls, and the plugin's own commands for the asset list, asset flags, log and bar settings.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugin/core/asset_cache.h"
#include "plugin/core/asset_list_file.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/plugin_status.h"
#include "plugin/core/stream_subscription.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

// Indexed by the adjustment number, 0 to 3, so the order of the words must match the numbers the
// host sends.
const char* const kAdjustmentNames[] = {"raw", "split", "devidend", "all"};

// The host passes integers in the pointer-sized parameter; their low 32 bits are the value.
std::int32_t asInt(std::uintptr_t parameter) {
  // The step through the unsigned type drops the upper half of a 64-bit parameter before the sign
  // is read: 0xFFFFFFFF comes out as -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(parameter));
}
// Unlike asInt, this reads the low 32 bits as unsigned, so a parameter of 0xFFFFFFFF is answered
// with 4294967295 and not with -1.
double asResult(std::uintptr_t parameter) { return static_cast<double>(static_cast<std::uint32_t>(parameter)); }
const char* asText(std::uintptr_t parameter) { return reinterpret_cast<const char*>(parameter); }

// A result of 0 covers a missing client, a null symbol, a symbol without a position and a failed
// request; only the last of these shows a message.
double positionQuantity(PluginContext& ctx, const char* symbol) {
  if (!ctx.client || !symbol) return 0;
  Response<Position> position = ctx.client->getPosition(symbol);
  if (position.succeeded()) return position.value.qty;
  if (position.code != kNotFoundCode) showError("Get position failed. " + position.message);
  return 0;  // no position of that symbol
}

// The member pointer picks the flag, so the four flag commands share one lookup. It goes through
// knownAsset: the first question about a symbol may cost a request, later ones are answered from
// the cache. A 0 can mean that the flag is off or that the asset could not be had; the second case
// shows the failure.
double assetFlag(PluginContext& ctx, const char* symbol, bool Asset::*flag) {
  if (!ctx.client || !symbol) return 0;
  Status failure;
  const Asset* asset = knownAsset(ctx, symbol, failure);
  if (!asset) {
    showError(failure.message);
    return 0;
  }
  return asset->*flag ? 1 : 0;
}

void changePriceType(PluginContext& ctx, std::int32_t priceType) {
  // Read before the setting is overwritten, since the comparison decides whether the seen assets
  // are subscribed again.
  const std::int32_t previous = settings().priceType;
  settings().priceType = priceType;
  const bool resubscribe = priceType != previous;
  log(DEBUG, logtype::kAll, "SET_PRICETYPE: %d resubscribe: %d\n", priceType, resubscribe ? 1 : 0);
  if (!resubscribe || !ctx.stream || !isAuthenticated(ctx.stream->state())) return;
  // The new price type needs trades instead of quotes or the other way round. A refusal here
  // keeps the stream for the other symbols; the refused one's prices come from REST.
  for (const char* asset : ctx.seenAssets) subscribeAndSeed(ctx, asset);
}

// Codes 1 to 6 choose the time in force kept in the context. 0, 7, negative codes and those from 8
// up leave it as it was. The answer describes the value now in force, not the code: 3 selects fok
// and gives 0, while 7 sent after 2 gives 2, because gtc is still set.
double setOrderType(PluginContext& ctx, std::int32_t parameter) {
  if (parameter == 0) return 0;
  switch (parameter) {
    case 1:
      ctx.timeInForce = TimeInForce::ioc;
      break;
    case 2:
      ctx.timeInForce = TimeInForce::gtc;
      break;
    case 3:
      ctx.timeInForce = TimeInForce::fok;
      break;
    case 4:
      ctx.timeInForce = TimeInForce::day;
      break;
    case 5:
      ctx.timeInForce = TimeInForce::opg;
      break;
    case 6:
      ctx.timeInForce = TimeInForce::cls;
      break;
    default:
      break;
  }
  // Codes from 8 up went through the default case without effect and are handed back unchanged.
  if (parameter >= 8) return parameter;
  // The length is passed along with the text, so the format does not depend on a terminating zero.
  log(DEBUG, logtype::kAll, "SET_ORDERTYPE: %d s_tif=%.*s\n", parameter,
      static_cast<int>(textOf(ctx.timeInForce).size()), textOf(ctx.timeInForce).data());
  // The host reads back immediate-or-cancel as 1, good-till-canceled as 2, anything else as 0.
  if (ctx.timeInForce == TimeInForce::ioc) return 1;
  if (ctx.timeInForce == TimeInForce::gtc) return 2;
  return 0;
}

void setAdjustment(std::int32_t parameter) {
  // The check has to come before the value is narrowed to eight bits and used as an index: 256
  // would be stored as 0, and -1 would read ahead of the table.
  if (parameter < 0 || parameter > 3) {
    // Bars know four adjustments only; anything else would send the brokerage an unknown word.
    showError("Invalid adjustment " + std::to_string(parameter) + ". Adjustment stays " +
              kAdjustmentNames[settings().adjustment & 3]);
    return;
  }
  settings().adjustment = static_cast<std::uint8_t>(parameter);
  showError(std::string("Set Adjustment to ") + kAdjustmentNames[parameter]);
}

// The status line into the host's buffer of kStatusTextSize bytes; its length.
double writeStatus(PluginContext& ctx, char* buffer) {
  if (!buffer) return 0;
  const std::chrono::sys_seconds now{std::chrono::seconds(ctx.nowMillis() / 1000)};
  const std::string line = pluginStatusLine(ctx, now);
  // One byte is kept back for the terminating zero, which memcpy does not add; a longer line is
  // cut to kStatusTextSize - 1 bytes.
  const std::size_t length = std::min(line.size(), kStatusTextSize - 1);
  std::memcpy(buffer, line.data(), length);
  buffer[length] = '\0';
  return static_cast<double>(length);
}

// The command alone decides what the parameter is: an integer, a text, the address of a double or
// a buffer to fill. A new case must pick the matching conversion, as nothing here can tell an
// address from a number.
double runCommand(int command, std::uintptr_t parameter) {
  PluginContext& ctx = context();
  switch (command) {
    case 40:
      return 0;
    case 43:
      return 9999;
    case GET_MAXREQUESTS: {
      const int limit = settings().paidDataPlan ? 0 : 3;
      log(DEBUG, logtype::kAll, "GET_MAXREQUESTS %d\n", limit);
      return limit;
    }
    case 46:
      return 1;
    case 51:
      return 15;
    case GET_POSITION:
      return positionQuantity(ctx, asText(parameter));
    case SET_ORDERTEXT: {
      const char* text = asText(parameter);
      // A null parameter clears the order text.
      ctx.orderText = text ? text : "";
      log(DEBUG, logtype::kAll, "SET_ORDERTEXT: %s\n", ctx.orderText.c_str());
      return asResult(parameter);
    }
    case SET_SYMBOL: {
      const char* text = asText(parameter);
      ctx.symbol = text ? text : "";
      log(DEBUG, logtype::kAll, "SET_SYMBOL: %s\n", ctx.symbol.c_str());
      return 1;
    }
    case 133:
      return 1;
    case SET_LOG_TRACE:
      // Values other than 0 and 1 leave the log level alone. They are answered with 0, as is
      // switching the trace off.
      if (parameter != 1 && parameter != 0) return 0;
      pluginLog().setLevel(parameter == 1 ? TRACE : OFF);
      return asResult(parameter);
    case SET_LOT_AMOUNT:
      // The amount arrives by address because the parameter itself is an integer; null keeps the
      // previous amount.
      if (const auto* amount = reinterpret_cast<const double*>(parameter)) ctx.nextOrderLotAmount = *amount;
      return 0;
    case GET_PRICETYPE:
      return settings().priceType;
    case SET_PRICETYPE:
      changePriceType(ctx, asInt(parameter));
      return asResult(parameter);
    case 152:
      return 0;
    case SET_ORDERTYPE:
      return setOrderType(ctx, asInt(parameter));
    case 172:
    case 174:
    case 183:
      return 0;
    case WRITE_ASSET_LIST:
      // A null text is valid here and asks for every tradable equity. Both clients are needed,
      // since the assets come from one and their quotes from the other.
      if (ctx.client && ctx.dataClient) writeAssetList(ctx, asText(parameter));
      return 0;
    case GET_FRACTIONABLE:
      return assetFlag(ctx, asText(parameter), &Asset::fractionable);
    case GET_SHORTABLE:
      return assetFlag(ctx, asText(parameter), &Asset::shortable);
    case GET_EASY_TO_BORROW:
      return assetFlag(ctx, asText(parameter), &Asset::easy_to_borrow);
    case GET_MARGINABLE:
      return assetFlag(ctx, asText(parameter), &Asset::marginable);
    case SET_LOG_TYPE:
      showError("Set LogType to " + std::to_string(asInt(parameter)));
      pluginLog().setTypeMask(static_cast<std::uint8_t>(parameter));
      return 0;
    case SET_LOG_LEVEL:
      showError("Set LogLevel to " + std::to_string(asInt(parameter)));
      pluginLog().setLevel(static_cast<std::uint8_t>(parameter));
      return 0;
    case SET_ADJUSTMENT:
      setAdjustment(asInt(parameter));
      return 0;
    case GET_STATUS:
      return writeStatus(ctx, reinterpret_cast<char*>(parameter));
    default:
      // The cast makes the argument fit %lu; on 64-bit Windows, where unsigned long has 32 bits,
      // the log shows the parameter's lower half.
      log(DEBUG, logtype::kAll, "Unhandled command: %d %lu\n", command, static_cast<unsigned long>(parameter));
      return 0;
  }
}

}  // namespace
}  // namespace kavory

// C linkage keeps the exported name free of C++ mangling, so that the host can find it by name.
extern "C" double BrokerCommand(int command, uintptr_t parameter) {
  return kavory::guarded(0.0, [&] { return kavory::runCommand(command, parameter); });
}
