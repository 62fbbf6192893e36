// Price polling through BrokerAsset against the brokerage simulator on loopback, with the real
// HTTP transfers of velto_host:
//
//   - basic data plan: the host polls 50 subscribed assets inside one 333 ms window, which costs
//     one multi-symbol request and 49 look-ups in its answer;
//   - paid data plan: the same 50 polls, each with its own multi-symbol request.
//
// The basic plan's throttler lets 200 requests of a key through per minute, so each benchmark
// runs a fixed number of rounds well below that; the simulator is started here on a free port.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "tools/velto_host/http_transfers.h"

namespace {

constexpr int kAssets = 50;
constexpr int kRounds = 100;  // per benchmark, below the basic plan's 200 requests a minute
const char* const kSymbols[] = {"AAPL", "MSFT", "AMZN", "NVDA", "TSLA", "SPY", "QQQ", "BRK.B", "IBM", "GE", "F"};

std::unique_ptr<velto::host::HttpTransfers> transfers;
long requests = 0;

int send(const char* url, const char* body, const char* header) {
  ++requests;
  return transfers->send(url, body, header);
}
int status(int id) { return transfers->status(id); }
int result(int id, char* buffer, int size) { return transfers->result(id, buffer, size); }
void release(int id) { transfers->release(id); }
int progress(int) {
  transfers->pump(std::chrono::milliseconds(1));
  return 1;
}
void message(const char*) {}

// The simulator's process; stopped when the benchmark ends.
struct Simulator {
  std::FILE* pipe = nullptr;
  int pid = 0;
  std::string url;

  Simulator() {
    const std::string command = std::string("/usr/bin/python3 ") + KAVORY_SOURCE_DIR +
                                "/tools/kavory_sim/kavory_sim.py --port 0 --quote-interval-ms 0 "
                                "--key BENCHBASIC:BENCHSECRET:basic --key BENCHPAID:BENCHSECRET:paid & echo $!";
    pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start kavory_sim");
    char line[256];
    const std::regex ready("kavory_sim listening on (http://\\S+)\n?");
    for (int n = 0; n < 2 && std::fgets(line, sizeof line, pipe); ++n) {
      std::cmatch m;
      if (std::regex_match(line, m, ready))
        url = m[1];
      else
        pid = std::atoi(line);
    }
    if (url.empty()) throw std::runtime_error("kavory_sim did not report its address");
  }
  ~Simulator() {
    if (pid > 0) std::system(("kill " + std::to_string(pid)).c_str());
    if (pipe) pclose(pipe);
  }
};

std::vector<std::vector<char>> assetNames() {
  std::vector<std::vector<char>> names;
  for (int i = 0; i < kAssets; ++i) {
    const std::string symbol = kSymbols[i % (sizeof kSymbols / sizeof *kSymbols)];
    names.emplace_back(symbol.begin(), symbol.end());
    names.back().push_back('\0');
  }
  return names;
}

// Logs in with the plan's key and subscribes the 50 assets (each its own host text, as the host
// keeps one per asset; the eleven symbols repeat).
void prepare(const Simulator& sim, bool paid, std::vector<std::vector<char>>& names) {
  kavory::PluginSettings& s = kavory::settings();
  s.liveUrl = sim.url + "/live";
  s.paperUrl = sim.url + "/paper";
  s.dataUrl = sim.url;
  s.paidDataPlan = paid;
  s.logLevel = 0;
  char account[1024];
  if (BrokerLogin(paid ? "BENCHPAID" : "BENCHBASIC", "BENCHSECRET", "Demo", account) != 1)
    throw std::runtime_error("login failed");
  double price, lot;
  for (auto& name : names)
    BrokerAsset(name.data(), &price, nullptr, nullptr, nullptr, nullptr, &lot, nullptr, nullptr, nullptr);
}

void pollAll(std::vector<std::vector<char>>& names) {
  double price = 0, spread = 0, lot = 0, rollLong = 0, rollShort = 0;
  for (auto& name : names) {
    if (!BrokerAsset(name.data(), &price, &spread, nullptr, nullptr, nullptr, &lot, nullptr, &rollLong, &rollShort))
      throw std::runtime_error("price poll failed");
    benchmark::DoNotOptimize(price);
  }
}

Simulator* sim = nullptr;

void BM_BasicPlanOneWindow(benchmark::State& state) {
  auto names = assetNames();
  prepare(*sim, false, names);
  const long before = requests;
  for (auto _ : state) {
    kavory::context().lastRestPoll = {};  // every round opens a new window
    pollAll(names);
  }
  state.counters["requests/round"] = static_cast<double>(requests - before) / state.iterations();
}

void BM_PaidPlanRequestPerCall(benchmark::State& state) {
  auto names = assetNames();
  prepare(*sim, true, names);
  const long before = requests;
  for (auto _ : state) pollAll(names);
  state.counters["requests/round"] = static_cast<double>(requests - before) / state.iterations();
}

BENCHMARK(BM_BasicPlanOneWindow)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaidPlanRequestPerCall)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Simulator simulator;
  sim = &simulator;
  transfers = velto::host::makeHttpTransfers({});
  BrokerOpen(std::vector<char>(32).data(), &message, &progress);
  BrokerHTTP(&send, &status, &result, &release);
  benchmark::RunSpecifiedBenchmarks();
  BrokerLogin(nullptr, nullptr, nullptr, nullptr);
  kavory::context().release();
  transfers.reset();
  benchmark::Shutdown();
  return 0;
}
