/*
 * Asks the market-data endpoint for latest prices and bars. Single-symbol calls go straight
 * through get, while the multi-symbol calls share getLatest, which cuts the list with
 * latestPriceParts, sends one request per part in turn and merges the answers into one map. Bars
 * are left to the free function getBars, which receives the connection details in a BarSource.
 */
#include "plugin/rest/kavory_data_client.h"

#include <algorithm>
#include <string_view>

#include "plugin/log/plugin_log.h"
#include "plugin/rest/bar_download.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/request.h"
#include "plugin/rest/url_encoding.h"

namespace kavory {
namespace {

constexpr char kLatestQuotesPath[] = "/v2/stocks/quotes/latest?symbols=";
constexpr char kLatestTradesPath[] = "/v2/stocks/trades/latest?symbols=";
static_assert(sizeof(kLatestQuotesPath) == sizeof(kLatestTradesPath), "one split serves both");

}  // namespace

KavoryDataClient::KavoryDataClient(const HostCalls& host, const ServiceSettings& settings, std::string header,
                                   Throttler* throttler)
    : host_(host), settings_(settings), baseUrl_(settings.dataUrl), header_(std::move(header)), throttler_(throttler) {}

// A delegating constructor can initialize no members itself, so the pause is set in the body.
KavoryDataClient::KavoryDataClient(const KavoryClient& client)
    : KavoryDataClient(client.host(), client.settings(), client.header(), client.throttler()) {
  pause_ = client.pauseFunction();
}

// Evaluated for each request, so a change of plan in the settings applies from the next one.
Throttler* KavoryDataClient::throttler() const { return settings_.paidDataPlan ? nullptr : throttler_; }

template <class T>
Response<T> KavoryDataClient::get(std::string url) {
  Response<T> out;
  request(out, {std::move(url), header_, nullptr, DEBUG, logtype::kPrices, throttler(), host_, pause_});
  return out;
}

Response<LatestQuote> KavoryDataClient::getLastQuote(const std::string& symbol) {
  return get<LatestQuote>(baseUrl_ + "/v2/stocks/" + percentEncode(symbol) + "/quotes/latest");
}

std::vector<std::string> KavoryDataClient::latestPriceParts(const std::string& symbols) const {
  const std::size_t prefix = baseUrl_.size() + std::string_view(kLatestQuotesPath).size();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge room if the prefix were
  // too long. With a room of 0 each symbol becomes its own part.
  const std::size_t room = kMaxUrlLength > prefix ? kMaxUrlLength - prefix : 0;
  std::vector<std::string> parts;
  std::size_t partStart = 0;   // where the part being gathered begins in `symbols`
  std::size_t partLength = 0;  // its encoded length so far
  bool gathering = false;
  // With a room of 9, "AAPL,MSFT,GE" gathers 4, then 4 + 1 + 4 = 9, which still fits; GE would
  // make 12, so the parts are "AAPL,MSFT" and "GE". Lengths are measured encoded, but the parts
  // are cut from the raw text, as getLatest encodes them later.
  for (std::size_t start = 0;;) {
    // find gives npos after the last comma; min turns that into the end of the text, so the last
    // symbol needs no special case.
    const std::size_t comma = std::min(symbols.find(',', start), symbols.size());
    const std::size_t length = percentEncode(std::string_view(symbols).substr(start, comma - start)).size();
    if (gathering && partLength + 1 + length > room) {
      // The extra 1 leaves out the comma before the current symbol, which then opens the next part
      // below.
      parts.push_back(symbols.substr(partStart, start - 1 - partStart));
      gathering = false;
    }
    if (gathering) {
      partLength += 1 + length;
    } else {
      partStart = start;
      partLength = length;
      gathering = true;
    }
    if (comma == symbols.size()) break;
    start = comma + 1;
  }
  // The part still being gathered is never pushed inside the loop. An empty list also ends here,
  // as one empty part.
  parts.push_back(symbols.substr(partStart));
  return parts;
}

template <class Map>
Response<Map> KavoryDataClient::getLatest(const char* path, const std::string& symbols) {
  Response<Map> merged;
  for (const std::string& part : latestPriceParts(symbols)) {
    Response<Map> answer = get<Map>(baseUrl_ + path + percentEncodeList(part));
    // Records merged from earlier parts are dropped, so a caller never takes a partial map for a
    // full one.
    if (!answer.succeeded()) return answer;
    // A symbol given twice keeps its first record, as within one answer.
    for (auto& [symbol, record] : answer.value) merged.value.emplace(symbol, std::move(record));
    // Time, code and message end up being those of the last part.
    merged.time = answer.time;
    merged.code = answer.code;
    merged.message = std::move(answer.message);
  }
  return merged;
}

Response<QuoteMap> KavoryDataClient::getLastQuotes(const std::string& symbols) {
  return getLatest<QuoteMap>(kLatestQuotesPath, symbols);
}

Response<LatestTrade> KavoryDataClient::getLastTrade(const std::string& symbol) {
  return get<LatestTrade>(baseUrl_ + "/v2/stocks/" + percentEncode(symbol) + "/trades/latest");
}

Response<TradeMap> KavoryDataClient::getLastTrades(const std::string& symbols) {
  return getLatest<TradeMap>(kLatestTradesPath, symbols);
}

Response<std::vector<Bar>> KavoryDataClient::getBars(const std::string& symbol, std::int64_t start, std::int64_t end,
                                                     std::int32_t minutes, std::int32_t count) {
  // The qualified name is needed: plain getBars would find this member function instead of the
  // free one.
  return kavory::getBars(BarSource{baseUrl_, header_, throttler(), host_, settings_.adjustment}, symbol, start, end,
                         minutes, count);
}

}  // namespace kavory
