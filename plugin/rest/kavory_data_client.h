// The brokerage's market-data interface: latest quotes and trades, and price bars, at the one
// market-data endpoint for live and paper accounts alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/rest/bar.h"
#include "plugin/rest/host_calls.h"
#include "plugin/rest/pacing.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/response.h"
#include "plugin/rest/service_settings.h"

namespace kavory {

class KavoryClient;
class Throttler;

class KavoryDataClient {
 public:
  // `host` and `settings` are the owner's, read at each call, and outlive the client.
  KavoryDataClient(const HostCalls& host, const ServiceSettings& settings, std::string header, Throttler* throttler);
  // Shares the trading client's host functions, settings, header block, throttler and pauses.
  explicit KavoryDataClient(const KavoryClient& client);

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& header() const { return header_; }

  // The longest URL of a multi-symbol request: servers commonly refuse request lines beyond
  // 8 KiB, so a longer symbol list is asked for in parts.
  static constexpr std::size_t kMaxUrlLength = 4000;

  // `symbols` (joined with ",") cut at its commas into parts whose latest-price URLs stay
  // within kMaxUrlLength; a list that fits is its one part, unchanged. A single symbol longer
  // than that is a part of its own.
  std::vector<std::string> latestPriceParts(const std::string& symbols) const;

  Response<LatestQuote> getLastQuote(const std::string& symbol);
  // `symbols` joined with "," by the caller; a long list is asked for in its parts and the
  // answers are merged. The first failure ends it and is the result.
  Response<QuoteMap> getLastQuotes(const std::string& symbols);
  Response<LatestTrade> getLastTrade(const std::string& symbol);
  Response<TradeMap> getLastTrades(const std::string& symbols);
  // At most `count` bars of `minutes` each between start and end (seconds since 1970 UTC),
  // newest first, each stamped with its close.
  Response<std::vector<Bar>> getBars(const std::string& symbol, std::int64_t start, std::int64_t end,
                                     std::int32_t minutes, std::int32_t count);

 private:
  // The data interface is limited on the basic plan only; the paid plan's requests go at once.
  Throttler* throttler() const;
  template <class T>
  Response<T> get(std::string url);
  template <class Map>
  Response<Map> getLatest(const char* path, const std::string& symbols);

  const HostCalls& host_;
  const ServiceSettings& settings_;
  std::string baseUrl_;
  std::string header_;
  Throttler* throttler_;
  PauseFn pause_ = nullptr;
};

}  // namespace kavory
