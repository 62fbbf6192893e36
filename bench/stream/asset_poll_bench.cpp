// BrokerAsset on the host's thread for 50 subscribed symbols, one call per symbol in turn:
//
//   - with the stream up (a stub proxy in this process has confirmed every symbol; the stores
//     hold a quote each): a hash look-up and a read of the newest store element per call;
//   - the REST paths of the same call, measured in the same run: the paid plan, which asks for
//     all 50 quotes on every call (here answered from memory by the fake host, so the figure is
//     the plugin's own work without any network), and the basic plan inside its 333 ms window,
//     which reads the cached reply.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "plugin/core/broker_interface.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/stream/kavory_md_ws.h"
#include "stream_test_support.h"
#include "stub_proxy.h"
#include "tests/support/fake_host.h"

namespace {

using namespace kavory;
using kavory::testing::FakeHost;

constexpr int kSymbols = 50;
std::int64_t fixedNow() { return 1718904458000; }

std::vector<std::string> symbolNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kSymbols; ++i) names.push_back("SYM" + std::to_string(i));
  return names;
}

std::string quotesReply(const std::vector<std::string>& names) {
  std::string text = R"({"quotes":{)";
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i ? "," : "") + ("\"" + names[i] + "\":") + R"({"ap":101.5,"as":3,"bp":101.25,"bs":7,"t":"2024-06-20T17:27:38.1Z"})";
  return text + "}}";
}

// A logged-in plugin on the fake host whose assets are all seen, with or without a stream.
class Plugin {
 public:
  Plugin(bool paid, bool withStream) : names_(symbolNames()) {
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
    ctx.lastRestPoll = 0;
    ctx.nowMillis = &fixedNow;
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
      ctx.stream = makeKavoryStream(nullptr, nullptr, testing::stubSetup(queues_, std::make_shared<testing::TestClock>()));
      ctx.stream->setEndpoint("ws://127.0.0.1:1/v2/sip", key, "SECRET");
      ctx.stream->open();
    }
    for (std::string& name : names_) BrokerAsset(name.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
    if (ctx.stream) {
      Quote quote;
      quote.ap = 101.5;
      quote.bp = 101.25;
      for (const std::string& name : names_) ctx.stream->storeQuote(name, quote);
    }
  }
  ~Plugin() {
    context().release();
    context().nowMillis = nullptr;
  }

  double poll(int i) {
    double price = 0, spread = 0, lot = 0;
    BrokerAsset(names_[i % kSymbols].data(), &price, &spread, nullptr, nullptr, nullptr, &lot, nullptr, nullptr,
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
  Plugin plugin(true, true);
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

BENCHMARK(BM_AssetFromStream);
BENCHMARK(BM_AssetRestPaidPlan);
BENCHMARK(BM_AssetRestBasicPlanInWindow);

}  // namespace

BENCHMARK_MAIN();
