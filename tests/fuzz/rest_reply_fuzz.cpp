// Arbitrary reply texts through the request layer's reader, for every record and list type the
// REST clients read. The first byte picks the type; the rest is the reply. A quote or trade never
// comes out with a price that is not finite: the host would take it for one. A bar page reads the
// same in one pass as through its document.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/rest/account.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/bar.h"
#include "plugin/rest/market_clock.h"
#include "plugin/rest/order.h"
#include "plugin/rest/position.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/reply_reader.h"

namespace {

// What the reader hands on is a price or 0: finite and never below zero.
void checkPrice(double price) {
  if (!(std::isfinite(price) && price >= 0)) std::abort();
}
void checkPrices(const kavory::Quote& q) {
  checkPrice(q.ap);
  checkPrice(q.bp);
}
void checkPrices(const kavory::Trade& t) { checkPrice(t.p); }
void checkPrices(const kavory::LatestQuote& l) { checkPrices(l.quote); }
void checkPrices(const kavory::LatestTrade& l) { checkPrices(l.trade); }
template <class Record>
void checkPrices(const std::unordered_map<std::string, Record>& map) {
  for (const auto& entry : map) checkPrices(entry.second);
}
template <class T>
void checkPrices(const T&) {}

template <class T>
void read(const std::string& text) {
  kavory::Response<T> response;
  kavory::readReply(text, response);
  checkPrices(response.value);
}

// A bar page is read in one pass without a document: as the document reader reads it.
void readBarPage(const std::string& text) {
  kavory::Response<kavory::BarPage> fast, document;
  const bool fastRead = kavory::readReply(text, fast);
  if (fastRead != kavory::readReply<kavory::BarPage>(text, document) || fast.code != document.code ||
      fast.message != document.message || fast.value.next_page_token != document.value.next_page_token ||
      fast.value.bars.size() != document.value.bars.size())
    std::abort();
  for (std::size_t i = 0; i < fast.value.bars.size(); ++i) {
    const kavory::Bar& a = fast.value.bars[i];
    const kavory::Bar& b = document.value.bars[i];
    const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    if (a.t != b.t || a.time != b.time || !same(a.o, b.o) || !same(a.h, b.h) || !same(a.l, b.l) || !same(a.c, b.c) ||
        a.v != b.v)
      std::abort();
  }
}

using Reader = void (*)(const std::string&);
const Reader kReaders[] = {
    &read<kavory::Account>,
    &read<kavory::AccountBalance>,
    &read<kavory::Clock>,
    &read<kavory::Asset>,
    &read<std::vector<kavory::Asset>>,
    &read<kavory::Position>,
    &read<std::vector<kavory::Position>>,
    &read<kavory::Order>,
    &read<std::vector<kavory::Order>>,
    &read<kavory::LatestQuote>,
    &read<kavory::LatestTrade>,
    &read<kavory::QuoteMap>,
    &read<kavory::TradeMap>,
    &readBarPage,
    &read<std::vector<kavory::Bar>>,
};
constexpr std::size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReaders[data[0] % kReaderCount](text);
  return 0;
}
