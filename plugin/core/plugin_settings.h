// The plugin's settings, read once from the host's configuration files "./Velto.ini" and
// "./VeltoFix.ini" (the second wins), plus the values that only broker commands change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velto_websocket_proxy/proxy_log_levels.h"

namespace kavory {

// The host's price types (SET_PRICETYPE): prices from trades; every other value means quotes.
inline constexpr std::int32_t kPriceTypeTrades = 2;

struct PluginSettings {
  double fractionalLotAmount = 1.0;
  std::int32_t priceType = 0;  // as the host set it; see pricesFromTrades()
  bool pricesFromTrades() const { return priceType == kPriceTypeTrades; }
  std::uint8_t logLevel = 0;
  std::uint8_t logType = 1;
  bool paidDataPlan = true;
  bool useWebsocket = true;
  // 1: the stream's reader thread parks while nothing comes; 0: it polls and yields. The default
  // is what bench/stream and bench/proxy measured (see their README).
  static constexpr bool kDefaultIdleWait = true;
  bool idleWait = kDefaultIdleWait;
  // The level the plugin starts the websocket proxy at, on the scale of logLevel: 3 (info)
  // logs connections, subscriptions, errors and a status line a minute; 4 and 5 also every
  // received stream message, for a support session.
  static constexpr std::uint8_t kDefaultProxyLogLevel = velto::websocket::kDefaultProxyLogLevel;
  std::uint8_t proxyLogLevel = kDefaultProxyLogLevel;
  std::uint8_t adjustment = 3;

  // The brokerage's endpoints.
  std::string liveUrl = "https://api.kavory.com";
  std::string paperUrl = "https://paper-api.kavory.com";
  std::string dataUrl = "https://data.kavory.com";
  std::string streamUrl = "wss://stream.data.kavory.com";

  // What the files held that could not be used, one message each, for the log once it is open.
  std::vector<std::string> warnings;

  // Reads one configuration file; a file that cannot be opened changes nothing.
  void loadFile(const char* path);
  // Offers one line (without its line feed) to every key reader.
  void loadLine(std::string line);
};

// The process-wide settings; the first call constructs them and reads both files.
PluginSettings& settings();

}  // namespace kavory
