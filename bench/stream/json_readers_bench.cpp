// The JSON where it is hot, three readers of the same texts:
// - a stream message of 400 quotes as the simulator writes them, of which a host follows 50: the
//   full parse the stream client did for every message (RapidJSON's document, the symbol looked
//   up, the followed quotes read by the REST record reader), the price reader that replaced it
//   for messages of quotes and trades (nothing built, only the followed quotes read), and
//   simdjson's on-demand parser doing the same as the price reader;
// - a page of 10 000 minute bars: the bars reader (RapidJSON's document and the bar records)
//   against simdjson's on-demand parser filling the same records.
// simdjson (Debian's libsimdjson-dev) is measured only where it is installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "plugin/rest/bar.h"
#include "plugin/rest/json_members.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/rest/response.h"
#include "plugin/rest/timestamps.h"
#include "plugin/stream/stream_messages.h"

#ifdef KAVORY_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace kavory;

constexpr int kQuotes = 400;
constexpr int kFollowedEvery = 8;  // 50 of 400
constexpr int kBars = 10000;

std::string symbolOf(int i) {
  std::string s = std::to_string(10000 + i).substr(1);
  return "SYN" + s;
}

std::string quoteMessage() {
  std::string m = "[";
  for (int i = 0; i < kQuotes; ++i) {
    if (i) m += ", ";
    const double ask = 100 + (i % 97) * 0.37;
    char prices[96];
    std::snprintf(prices, sizeof prices, R"("ap": %.2f, "as": %d, "bx": "V", "bp": %.2f, "bs": %d)", ask, 1 + i % 9,
                  ask - 0.01, 2 + i % 7);
    m += R"({"T": "q", "S": ")" + symbolOf(i) + R"(", "t": "2026-12-21T14:30:00.123456Z", "ax": "V", )" + prices +
         R"(, "c": ["R"], "z": "C", "n": )" + std::to_string(1000 + i) + "}";
  }
  return m + "]";
}

// The symbols a host follows: every `every`-th of the message's, or none for 0.
struct Followed {
  std::unordered_map<std::string, Quote> quotes;
  explicit Followed(int every = kFollowedEvery) {
    for (int i = 0; every > 0 && i < kQuotes; i += every) quotes[symbolOf(i)];
  }
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

void BM_StreamFullParse(benchmark::State& state) {
  const std::string message = quoteMessage();
  const Followed all(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, Quote> followed(all.quotes.begin(), all.quotes.end());
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(message.data(), message.size());
    for (const json::Value& element : document.GetArray()) {
      const json::Value* kind = json::member(element, "T");
      if (!kind || !kind->IsString() || json::textOf(*kind) != "q") continue;
      std::string symbol;
      json::readText(element, "S", symbol);
      const auto it = followed.find(symbol);
      if (it == followed.end()) continue;
      Quote quote;
      readRecord(element, quote);
      it->second = quote;
    }
    benchmark::DoNotOptimize(followed);
  }
  state.SetItemsProcessed(state.iterations() * kQuotes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_StreamFullParse)->ArgName("every")->Arg(8)->Arg(0);

// The price reader as the stream client calls it (state.range(1) = 1): it passes over the
// quotes of symbols not followed once their symbol is read; without the filter (0), as it did
// before, every quote is read and the symbols are looked up after. state.range(0): every how
// many symbols are followed (8: 50 of 400), 0 for none.
void BM_StreamPriceReader(benchmark::State& state) {
  const std::string message = quoteMessage();
  const Followed all(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, Quote, TransparentHash, std::equal_to<>> followed(all.quotes.begin(),
                                                                                    all.quotes.end());
  const auto follows = [&](std::string_view symbol) { return followed.find(symbol) != followed.end(); };
  const SymbolFilter filter = state.range(1) ? symbolFilter(follows) : SymbolFilter{};
  std::vector<PriceElement> elements;
  for (auto _ : state) {
    if (!readPriceMessage(message, elements, filter)) state.SkipWithError("left to the full parser");
    for (const PriceElement& element : elements) {
      const auto it = followed.find(element.symbol);
      if (it != followed.end()) it->second = quoteOf(element);
    }
    benchmark::DoNotOptimize(followed);
  }
  state.SetItemsProcessed(state.iterations() * kQuotes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_StreamPriceReader)->ArgNames({"every", "filter"})->ArgsProduct({{8, 0}, {1, 0}});

std::string barPage() {
  std::string page = R"({"bars":[)";
  for (int i = 0; i < kBars; ++i) {
    if (i) page += ",";
    const double p = 180.0 + (i % 997) * 0.01;
    page += R"({"t":")" + formatTime(1704931200 - i * 60) + R"(","o":)" + std::to_string(p) + R"(,"h":)" +
            std::to_string(p + 0.07) + R"(,"l":)" + std::to_string(p - 0.05) + R"(,"c":)" + std::to_string(p + 0.02) +
            R"(,"v":)" + std::to_string(1000 + i % 5000) + R"(,"n":12,"vw":)" + std::to_string(p + 0.01) + "}";
  }
  return page + R"(],"symbol":"AAPL","next_page_token":"x"})";
}

// The page as the bar download reads it (in one pass), and through its document as before.
void BM_BarsReader(benchmark::State& state) {
  const std::string page = barPage();
  for (auto _ : state) {
    Response<BarPage> bars;
    readReply(page, bars);
    benchmark::DoNotOptimize(bars);
  }
  state.SetItemsProcessed(state.iterations() * kBars);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_BarsReader);

void BM_BarsDocumentReader(benchmark::State& state) {
  const std::string page = barPage();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(page.data(), page.size());
    BarPage bars;
    readRecord(document, bars);
    benchmark::DoNotOptimize(bars);
  }
  state.SetItemsProcessed(state.iterations() * kBars);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_BarsDocumentReader);

#ifdef KAVORY_BENCH_SIMDJSON
namespace ondemand = simdjson::ondemand;

double numberOf(ondemand::value value) {
  double d = 0;
  if (value.get_double().get(d) == simdjson::SUCCESS) return d;
  return 0;
}
std::int32_t integerOf(ondemand::value value) {
  std::int64_t i = 0;
  if (value.get_int64().get(i) == simdjson::SUCCESS) return static_cast<std::int32_t>(i);
  return 0;
}

void BM_StreamSimdjson(benchmark::State& state) {
  const std::string message = quoteMessage();
  const Followed all;
  std::unordered_map<std::string, Quote, TransparentHash, std::equal_to<>> followed(all.quotes.begin(),
                                                                                    all.quotes.end());
  ondemand::parser parser;
  for (auto _ : state) {
    // The message as it arrives has no padding: the copy is part of the cost.
    const simdjson::padded_string padded(message);
    ondemand::document document = parser.iterate(padded);
    for (ondemand::object element : document.get_array()) {
      Quote* target = nullptr;
      bool quote = false;
      Quote read;
      for (ondemand::field field : element) {
        const std::string_view key = field.unescaped_key();
        if (key == "T") {
          quote = std::string_view(field.value().get_string()) == "q";
        } else if (key == "S") {
          const auto it = followed.find(std::string_view(field.value().get_string()));
          if (!quote || it == followed.end()) break;  // passes over the rest
          target = &it->second;
        } else if (target) {
          if (key == "ap")
            read.ap = numberOf(field.value());
          else if (key == "bp")
            read.bp = numberOf(field.value());
          else if (key == "as")
            read.as = integerOf(field.value());
          else if (key == "bs")
            read.bs = integerOf(field.value());
          else if (key == "t")
            read.time = parseTime(std::string_view(field.value().get_string()));
        }
      }
      if (target) *target = read;
    }
    benchmark::DoNotOptimize(followed);
  }
  state.SetItemsProcessed(state.iterations() * kQuotes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_StreamSimdjson);

void BM_BarsSimdjson(benchmark::State& state) {
  const std::string page = barPage();
  ondemand::parser parser;
  for (auto _ : state) {
    const simdjson::padded_string padded(page);
    ondemand::document document = parser.iterate(padded);
    BarPage bars;
    for (ondemand::field member : document.get_object()) {
      const std::string_view key = member.unescaped_key();
      if (key == "next_page_token") {
        std::string_view token;
        if (member.value().get_string().get(token) == simdjson::SUCCESS) bars.next_page_token = token;
      } else if (key == "bars") {
        for (ondemand::object element : member.value().get_array()) {
          Bar& bar = bars.bars.emplace_back();
          for (ondemand::field field : element) {
            const std::string_view name = field.unescaped_key();
            if (name == "t") {
              bar.t = std::string_view(field.value().get_string());
              bar.time = parseTime(bar.t);
            } else if (name == "o")
              bar.o = numberOf(field.value());
            else if (name == "h")
              bar.h = numberOf(field.value());
            else if (name == "l")
              bar.l = numberOf(field.value());
            else if (name == "c")
              bar.c = numberOf(field.value());
            else if (name == "v")
              bar.v = integerOf(field.value());
          }
        }
      }
    }
    benchmark::DoNotOptimize(bars);
  }
  state.SetItemsProcessed(state.iterations() * kBars);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_BarsSimdjson);
#endif

}  // namespace

BENCHMARK_MAIN();
