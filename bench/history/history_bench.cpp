// A year of minute bars (98 280: 252 sessions of 390 minutes) downloaded in pages of 10 000:
// getBars through the request layer, the page reader and the collector, against a bare RapidJSON
// parse of the same page texts. The host lends its replies from memory, so what is measured is
// the plugin's own work on each page. Two-day host bars joined from day bars go the same way,
// over 40 000 days, about as far back as 32-bit times reach.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/bar_download.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/rest/timestamps.h"

namespace {

constexpr int kMinuteBars = 98280;
constexpr int kDayBars = 40000;
constexpr std::int64_t kNewest = 1704931200;  // 2024-01-11 00:00 UTC

// The page texts, newest page first, as the brokerage writes them.
std::vector<std::string> makePages(std::int32_t step, int count) {
  std::vector<std::string> pages;
  std::string page;
  for (int i = 0; i < count; ++i) {
    if (i % kavory::kBarPageLimit == 0) {
      if (!page.empty()) pages.push_back(page + R"(],"symbol":"AAPL","next_page_token":"x"})");
      page = R"({"bars":[)";
    } else {
      page += ",";
    }
    const double p = 180.0 + (i % 997) * 0.01;
    page += R"({"t":")" + kavory::formatTime(kNewest - std::int64_t{i} * step) + R"(","o":)" + std::to_string(p) +
            R"(,"h":)" + std::to_string(p + 0.07) + R"(,"l":)" + std::to_string(p - 0.05) + R"(,"c":)" +
            std::to_string(p + 0.02) + R"(,"v":)" + std::to_string(1000 + i % 5000) + R"(,"n":12,"vw":)" +
            std::to_string(p + 0.01) + "}";
  }
  pages.push_back(page + R"(],"symbol":"AAPL","next_page_token":null})");
  return pages;
}

// A host that hands out the pages in turn; one transfer at a time.
const std::vector<std::string>* servedPages = nullptr;
std::size_t nextPage = 0;
const std::string kNoBars = R"({"bars":null,"next_page_token":null})";

const std::string& current() { return nextPage < servedPages->size() ? (*servedPages)[nextPage] : kNoBars; }
int send(const char*, const char*, const char*) { return 1; }
int status(int) { return static_cast<int>(current().size()); }
int result(int, char* buffer, int size) {
  std::memcpy(buffer, current().data(), static_cast<std::size_t>(size));
  return size;
}
void release(int) { ++nextPage; }

void installHost(const std::vector<std::string>& pages) {
  servedPages = &pages;
  kavory::HostFunctions& host = kavory::context().host;
  host.send = send;
  host.status = status;
  host.result = result;
  host.free = release;
  kavory::settings().paidDataPlan = true;  // no throttling
}

std::size_t totalBytes(const std::vector<std::string>& pages) {
  std::size_t n = 0;
  for (const auto& p : pages) n += p.size();
  return n;
}

void BM_BareParse(benchmark::State& state, std::int32_t step, int count) {
  const auto pages = makePages(step, count);
  for (auto _ : state) {
    for (const std::string& page : pages) {
      rapidjson::Document d;
      d.Parse(page.c_str(), page.size());
      benchmark::DoNotOptimize(d.IsObject());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(pages)));
}

// The same pages through the reply reader alone: what getBars adds beyond it is the transfer
// from the host and the collection.
void BM_ReadPages(benchmark::State& state, std::int32_t step, int count) {
  const auto pages = makePages(step, count);
  for (auto _ : state) {
    for (const std::string& page : pages) {
      kavory::Response<kavory::BarPage> read;
      kavory::readReply(page, read);
      benchmark::DoNotOptimize(read.value.bars.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(pages)));
}

void BM_GetBars(benchmark::State& state, std::int32_t step, int count, std::int32_t minutes) {
  const auto pages = makePages(step, count);
  installHost(pages);
  const std::string header = "Content-Type:application/json\nKVRY-API-KEY-ID:k\nKVRY-API-SECRET-KEY:s";
  const std::string endpoint = "https://data.bench";
  std::size_t got = 0;
  for (auto _ : state) {
    nextPage = 0;
    const auto r = kavory::getBars({endpoint, header, nullptr, kavory::context().host, kavory::settings().adjustment},
                                   "AAPL", kNewest - std::int64_t{count} * step, kNewest + step, minutes, count);
    got = r.value.size();
    benchmark::DoNotOptimize(r.value.data());
  }
  state.counters["host_bars"] = static_cast<double>(got);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(pages)));
}

BENCHMARK_CAPTURE(BM_BareParse, minute_pages, 60, kMinuteBars)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadPages, minute_pages, 60, kMinuteBars)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetBars, minute_bars, 60, kMinuteBars, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareParse, day_pages, 86400, kDayBars)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadPages, day_pages, 86400, kDayBars)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetBars, two_day_bars_joined, 86400, kDayBars, 2880)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
