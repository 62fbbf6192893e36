// The brokerage's market-data interface: latest quotes and trades (bars come later), at the one
// market-data endpoint for live and paper accounts alike.
#pragma once

#include <string>

#include "plugin/rest/prices.h"
#include "plugin/rest/response.h"

namespace kavory {

class KavoryClient;
class Throttler;

class KavoryDataClient {
 public:
  KavoryDataClient(std::string header, Throttler* throttler);
  // Shares the trading client's header block and throttler.
  explicit KavoryDataClient(const KavoryClient& client);

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& header() const { return header_; }

  Response<LatestQuote> getLastQuote(const std::string& symbol);
  // `symbols` joined with "," by the caller.
  Response<QuoteMap> getLastQuotes(const std::string& symbols);
  Response<LatestTrade> getLastTrade(const std::string& symbol);
  Response<TradeMap> getLastTrades(const std::string& symbols);

 private:
  template <class T>
  Response<T> get(std::string url);

  std::string baseUrl_;
  std::string header_;
  Throttler* throttler_;
};

}  // namespace kavory
