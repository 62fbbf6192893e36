// The REST client's hot paths against the floor they stand on, measured in the same run:
//
//   - reading a latest-quotes reply for 100 symbols and a 10000-bar page through the project's
//     readers (parse, error-object check, member rules, time conversion, map or list building)
//     against a bare RapidJSON parse of the same text, with the default recursive parser and with
//     the iterative one the readers use;
//   - drawing an order number and an uncontended throttler pass against reading the clock they
//     need, and against a bare atomic increment of shared memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include <rapidjson/document.h>

#include "platform/clock.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/bar.h"
#include "plugin/rest/order_counter.h"
#include "plugin/rest/prices.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/rest/throttler.h"

namespace {

using namespace kavory;

std::string quotesReply(int symbols) {
  std::string text = "{\"quotes\":{";
  char entry[256];
  for (int i = 0; i < symbols; ++i) {
    std::snprintf(entry, sizeof entry,
                  "%s\"SYM%d\":{\"ap\":%d.53,\"as\":%d,\"ax\":\"V\",\"bp\":%d.5,\"bs\":%d,\"bx\":\"V\",\"c\":[\"R\"],"
                  "\"t\":\"2024-01-02T15:00:%02d.123456789Z\",\"z\":\"A\"}",
                  i ? "," : "", i, 100 + i, i % 7 + 1, 100 + i, i % 5 + 1, i % 60);
    text += entry;
  }
  return text + "}}";
}

std::string barPage(int bars) {
  std::string text = "{\"bars\":[";
  char entry[256];
  for (int i = 0; i < bars; ++i) {
    std::snprintf(entry, sizeof entry,
                  "%s{\"c\":%d.31,\"h\":%d.5,\"l\":%d.12,\"n\":%d,\"o\":%d.2,\"t\":\"2024-01-%02dT%02d:%02d:00Z\","
                  "\"v\":%d,\"vw\":%d.277}",
                  i ? "," : "", 400 + i % 50, 401 + i % 50, 399 + i % 50, 20 + i % 90, 400 + i % 50, 1 + i / 1440 % 28,
                  i / 60 % 24, i % 60, 1000 + i, 400 + i % 50);
    text += entry;
  }
  return text + "],\"symbol\":\"SPY\",\"next_page_token\":\"U1BZfE18MjAyNC0wMS0wMlQxNTowMDowMFo=\"}";
}

const std::string kQuotes = quotesReply(100);
const std::string kBars = barPage(10000);

template <unsigned Flags>
void bareParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void readers(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Response<T> out;
    readReply(text, out);
    benchmark::DoNotOptimize(out.code);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Quotes100_ParseDefault(benchmark::State& s) { bareParse<rapidjson::kParseDefaultFlags>(s, kQuotes); }
void Quotes100_ParseIterative(benchmark::State& s) { bareParse<rapidjson::kParseIterativeFlag>(s, kQuotes); }
void Quotes100_Readers(benchmark::State& s) { readers<QuoteMap>(s, kQuotes); }
void Bars10000_ParseDefault(benchmark::State& s) { bareParse<rapidjson::kParseDefaultFlags>(s, kBars); }
void Bars10000_ParseIterative(benchmark::State& s) { bareParse<rapidjson::kParseIterativeFlag>(s, kBars); }
void Bars10000_Readers(benchmark::State& s) { readers<BarPage>(s, kBars); }

BENCHMARK(Quotes100_ParseDefault);
BENCHMARK(Quotes100_ParseIterative);
BENCHMARK(Quotes100_Readers);
BENCHMARK(Bars10000_ParseDefault);
BENCHMARK(Bars10000_ParseIterative);
BENCHMARK(Bars10000_Readers);

std::string blockName(const char* base) { return std::string(base) + "Bench" + std::to_string(::getpid()); }

void Clock_WallClockMillis(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::wallClockMillis());
}

void Clock_LocalTime(benchmark::State& state) {
  for (auto _ : state) {
    std::tm local{};
    platform::toLocalTime(platform::wallClockMillis() / 1000, local);
    benchmark::DoNotOptimize(local.tm_yday);
  }
}

void Shared_AtomicIncrement(benchmark::State& state) {
  int error = 0;
  auto memory = platform::SharedMemory::createOrOpen(blockName("Atomic"), 64, error);
  auto view = memory.map(64, error);
  auto* word = static_cast<std::atomic<std::uint64_t>*>(view.data());
  for (auto _ : state) benchmark::DoNotOptimize(word->fetch_add(1));
}

void OrderCounter_Next(benchmark::State& state) {
  Status failure;
  const std::unique_ptr<OrderCounter> counter = OrderCounter::open(blockName("Counter"), nullptr, failure);
  if (!counter) return state.SkipWithError(failure.message.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(counter->next());
}

void Throttler_UncontendedPass(benchmark::State& state) {
  settings().paidDataPlan = false;
  // A window that never fills: every call takes the passing path.
  Status failure;
  const std::unique_ptr<Throttler> throttler = Throttler::open(
      blockName("key"), {std::chrono::minutes(1), std::numeric_limits<std::int32_t>::max(), nullptr}, failure);
  if (!throttler) return state.SkipWithError(failure.message.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(throttler->waitForSending());
}

BENCHMARK(Clock_WallClockMillis);
BENCHMARK(Clock_LocalTime);
BENCHMARK(Shared_AtomicIncrement);
BENCHMARK(OrderCounter_Next);
BENCHMARK(Throttler_UncontendedPass);

}  // namespace

// glibc's allocator otherwise switches between handing the 0.8 MB bar list back to the kernel
// after each iteration and keeping it, which doubles or halves the reader figure from run to run
// by page faults alone. Fixed thresholds keep the memory in the process, as a long-running host
// process would.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
