// BrokerAsset on the host's thread for 50 subscribed symbols (and 3000 from the stream), one call
// per symbol in turn:
//
//   - with the stream up (a stub proxy in this process has confirmed every symbol; the stores
//     hold a quote each): a hash look-up and a copy of the newest store value per call;
//   - the REST paths of the same call, measured in the same run: the paid plan, which asks for
//     all 50 quotes on every call (here answered from memory by the fake host, so the figure is
//     the plugin's own work without any network), and the basic plan inside its 333 ms window,
//     which reads the cached reply.
//
// Before the timings, the resident memory that each subscribed symbol costs the plugin (100,
// 1000 and 3000 symbols subscribed through BrokerAsset on the stream, each count in a child
// process of its own), and what a symbol's two stores take now against the two rings of 256
// quotes and trades with 1024 spare elements each that they were before.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plugin/core/broker_interface.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/stream/kavory_md_ws.h"
#include "stream_test_support.h"
#include "stub_proxy.h"
#include "tessel_queue"
#include "tests/support/fake_host.h"

namespace {

using namespace kavory;
using kavory::testing::FakeHost;

constexpr int kSymbols = 50;
std::int64_t fixedNow() { return 1718904458000; }
platform::MonotonicTime fixedMonotonic() { return platform::MonotonicTime(std::chrono::hours(1)); }

std::vector<std::string> symbolNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("SYM" + std::to_string(i));
  return names;
}

std::string quotesReply(const std::vector<std::string>& names) {
  std::string text = R"({"quotes":{)";
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i ? "," : "") + ("\"" + names[i] + "\":") +
            R"({"ap":101.5,"as":3,"bp":101.25,"bs":7,"t":"2024-06-20T17:27:38.1Z"})";
  return text + "}}";
}

// A logged-in plugin on the fake host whose assets are all seen, with or without a stream.
class Plugin {
 public:
  Plugin(bool paid, bool withStream, int count = kSymbols, bool subscribe = true) : names_(symbolNames(count)) {
    PluginSettings& s = settings();
    s.liveUrl = "https://live.test";
    s.paperUrl = "https://paper.test";
    s.dataUrl = "https://data.test";
    s.paidDataPlan = paid;
    s.priceType = 0;
    host_.install();
    PluginContext& ctx = context();
    ctx.release();
    ctx.seenAssets.clear();
    ctx.symbolList.clear();
    ctx.lastQuotes = {};
    ctx.lastQuotes.code = 1;
    ctx.lastRestPoll = {};
    ctx.nowMillis = &fixedNow;
    ctx.monotonicNow = &fixedMonotonic;
    ctx.serviceSetup.orderCounterName = "KavoryOrderCounterBench" + std::to_string(::getpid());
    host_.reply("GET", "/v2/orders?status=all", "[]");
    host_.reply("GET", "/v2/account", R"({"account_number":"PA1","cash":"1","equity":"1"})");
    host_.reply("GET", "/v2/stocks/quotes/latest", quotesReply(names_));
    host_.reply("GET", "/quotes/latest", R"({"symbol":"X","quote":{"ap":101.5,"bp":101.25}})");
    host_.reply("GET", "/v2/assets/", R"({"symbol":"X","fractionable":false})");
    char account[1024];
    const std::string key = "BENCH" + std::to_string(::getpid());
    BrokerLogin(key.c_str(), "SECRET", "Demo", account);

    if (withStream) {
      proxy_ = std::make_unique<testing::StubProxy>(queues_);
      proxy_->script([](testing::StubProxy::Answers& a) {
        a.openIsNew = false;
        a.alreadySubscribed = true;
      });
      ctx.stream = makeKavoryStream(nullptr, nullptr, kavory::settings(),
                                    testing::stubSetup(queues_, std::make_shared<testing::TestClock>()));
      ctx.stream->setEndpoint("ws://127.0.0.1:1/v2/sip", key, "SECRET");
      ctx.stream->open();
    }
    if (subscribe) subscribeAll();
  }
  ~Plugin() {
    context().release();
    context().nowMillis = nullptr;
    context().monotonicNow = &platform::MonotonicClock::now;
  }

  void subscribeAll() {
    PluginContext& ctx = context();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      BrokerAsset(names_[i].data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (i % 100 == 99) host_.clearCalls();  // the fake host's record of the seeds is not the plugin's
    }
    if (ctx.stream) {
      Quote quote;
      quote.ap = 101.5;
      quote.bp = 101.25;
      for (const std::string& name : names_) ctx.stream->storeQuote(name, quote);
    }
    host_.clearCalls();
  }

  double poll(int i) {
    double price = 0, spread = 0, lot = 0;
    BrokerAsset(names_[i % names_.size()].data(), &price, &spread, nullptr, nullptr, nullptr, &lot, nullptr, nullptr,
                nullptr);
    return price;
  }
  bool streaming() const { return context().stream && context().stream->latestQuote(names_[0]); }

 private:
  FakeHost host_;
  testing::QueueNames queues_ = testing::QueueNames::unique();
  std::unique_ptr<testing::StubProxy> proxy_;
  std::vector<std::string> names_;
};

void pollLoop(benchmark::State& state, Plugin& plugin) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(plugin.poll(i++));
  state.SetItemsProcessed(state.iterations());
}

void BM_AssetFromStream(benchmark::State& state) {
  Plugin plugin(true, true, static_cast<int>(state.range(0)));
  if (!plugin.streaming()) state.SkipWithError("the stream did not come up");
  pollLoop(state, plugin);
}

void BM_AssetRestPaidPlan(benchmark::State& state) {
  Plugin plugin(true, false);
  pollLoop(state, plugin);
}

void BM_AssetRestBasicPlanInWindow(benchmark::State& state) {
  Plugin plugin(false, false);
  pollLoop(state, plugin);
}

BENCHMARK(BM_AssetFromStream)->Arg(kSymbols)->Arg(3000);
BENCHMARK(BM_AssetRestPaidPlan);
BENCHMARK(BM_AssetRestBasicPlanInWindow);

// ---- resident memory per subscribed symbol -------------------------------------------------

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Runs `measure` in a child process, so that every figure starts from the same heap; its bytes.
long inChild(long (*measure)(int), int count) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const long bytes = measure(count);
    if (::write(channel[1], &bytes, sizeof bytes) != sizeof bytes) _exit(1);
    _exit(0);
  }
  long bytes = -1;
  if (::read(channel[0], &bytes, sizeof bytes) != sizeof bytes) bytes = -1;
  ::close(channel[0]);
  ::close(channel[1]);
  ::waitpid(child, nullptr, 0);
  return bytes;
}

long pluginSubscribing(int count) {
  Plugin plugin(true, true, count, false);
  const long before = residentBytes();
  plugin.subscribeAll();
  return residentBytes() - before;
}

// The stores a subscribed symbol held before: rings of 256 with 1024 spare elements each.
struct RingStores {
  tessel::TesselQueue<Trade> trades{256};
  tessel::TesselQueue<Quote> quotes{256};
};

template <class Stores>
long storesOf(int count) {
  std::vector<std::unique_ptr<Stores>> stores;
  stores.reserve(count);
  const long before = residentBytes();
  for (int i = 0; i < count; ++i) stores.push_back(std::make_unique<Stores>());
  return residentBytes() - before;
}

void printMemoryPerSymbol() {
  std::printf("Resident memory per subscribed symbol (KiB)\n");
  std::printf("%8s %12s %14s %14s %18s\n", "symbols", "plugin now", "stores now", "stores before",
              "plugin before (est.)");
  for (int count : {100, 1000, 3000}) {
    const double plugin = inChild(&pluginSubscribing, count) / 1024.0 / count;
    const double now = inChild(&storesOf<SymbolFeed>, count) / 1024.0 / count;
    const double before = inChild(&storesOf<RingStores>, count) / 1024.0 / count;
    std::printf("%8d %12.2f %14.2f %14.2f %18.2f\n", count, plugin, now, before, plugin - now + before);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  printMemoryPerSymbol();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
