#include "plugin/rest/kavory_data_client.h"

#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/bar_download.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/request.h"
#include "plugin/rest/url_encoding.h"

namespace kavory {

KavoryDataClient::KavoryDataClient(std::string header, Throttler* throttler)
    : baseUrl_(settings().dataUrl), header_(std::move(header)), throttler_(throttler) {}

KavoryDataClient::KavoryDataClient(const KavoryClient& client)
    : KavoryDataClient(client.header(), client.throttler()) {}

template <class T>
Response<T> KavoryDataClient::get(std::string url) {
  Response<T> out;
  request(out, {std::move(url), header_, nullptr, DEBUG, logtype::kPrices, throttler_});
  return out;
}

Response<LatestQuote> KavoryDataClient::getLastQuote(const std::string& symbol) {
  return get<LatestQuote>(baseUrl_ + "/v2/stocks/" + percentEncode(symbol) + "/quotes/latest");
}

Response<QuoteMap> KavoryDataClient::getLastQuotes(const std::string& symbols) {
  return get<QuoteMap>(baseUrl_ + "/v2/stocks/quotes/latest?symbols=" + percentEncodeList(symbols));
}

Response<LatestTrade> KavoryDataClient::getLastTrade(const std::string& symbol) {
  return get<LatestTrade>(baseUrl_ + "/v2/stocks/" + percentEncode(symbol) + "/trades/latest");
}

Response<TradeMap> KavoryDataClient::getLastTrades(const std::string& symbols) {
  return get<TradeMap>(baseUrl_ + "/v2/stocks/trades/latest?symbols=" + percentEncodeList(symbols));
}

Response<std::vector<Bar>> KavoryDataClient::getBars(const std::string& symbol, std::int32_t start, std::int32_t end,
                                                     std::int32_t minutes, std::int32_t count) {
  return kavory::getBars(BarSource{baseUrl_, header_, throttler_}, symbol, start, end, minutes, count);
}

}  // namespace kavory
