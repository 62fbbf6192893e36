// The proxy benchmark: quote-sized messages from a websocket server on loopback, sent at
// fixed rates, received (a) through velto_websocket_proxy by 1, 4 and 8 client processes
// reading its broadcast queue, and (b) by as many processes holding a direct websocket
// connection each. The proxy path runs two ways: polling (proxy "-w poll", readers that yield)
// and parking (the proxy's default, readers that park as with KavoryIdleWait = 1). Per case:
// median and 99th-percentile latency from send to receipt, messages lost, and the proxy's CPU
// time per message. Run by hand:
//
//   <build>/bench/proxy/proxy_bench [--before PROXY] [--paths LIST] [--batch K] [--load]
//       [seconds per case] [rounds] [rates...]
//   <build>/bench/proxy/proxy_bench --gaps [rounds]
//
// --before PROXY adds the path "proxy, before": another build of the proxy (an earlier
// version's program), started the same way as the parking path, so that a change is measured
// against what it replaces in the same run. --paths keeps only the paths named in a comma list
// of direct, polling, parking and before (default: all that apply). --batch K sends K quotes
// a frame, in one array, as the brokerage's stream batches them; rates and figures stay per quote.
//
// --load keeps every processor this program may run on but one busy with a spinning process
// (run it under taskset to choose the processors). --gaps sends to one client with idle gaps
// of 1 ms, 10 ms and 1 s between messages: the latency of a message that finds the readers
// idle.
//
// Every case runs once per round, the rounds interleaved, so that a burst of other work on the
// machine does not land on one path only; the table shows the median over the rounds of each
// figure, and the lowest and highest median seen. proxy_bench_latency.csv and
// proxy_bench_throughput.csv hold the latencies of every case (thinned evenly by rank) and the
// records delivered per second, for scripts/plot-bench.
//
// It takes the proxy tests' machine lock and must have the machine's proxy names to itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_figures.h"
#include "bench_message.h"
#include "broadcast_server.h"
#include "tests/support/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

using kavory::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::int64_t nowUs() { return platform::wallClock100ns() / 10; }

struct Case {
  std::string path;  // "direct", "proxy, polling", "proxy, parking"
  int clients;
  int rate;
  double seconds = 0;  // 0: the run's seconds per case
};

struct Result {
  Case c;
  double achieved_rate = 0;
  std::size_t expected = 0;
  std::size_t received = 0;
  double median_us = 0;
  // The latencies in order, thinned to at most kKeptSamples evenly spaced ranks (the largest
  // always kept), for the CSV: the percentiles survive, the memory of a long run does not grow.
  std::vector<std::int64_t> ranked_us;
  double p99_us = 0;
  double proxy_cpu_us_per_message = 0;  // including what the proxy spins while idle
  double proxy_cpu_us_above_idle = 0;   // less what it uses idle over the same time
  double proxy_idle_cpu_share = 0;      // processor cores the idle proxy keeps busy
  double proxy_anon_mib = 0;            // its anonymous resident memory after the traffic
  double proxy_virtual_mib = 0;         // its address space then, reservations included
  bool ran = false;                     // every client got ready, through this run's proxy
};

// A proxy that some other program started ends on its own once its clients left.
bool waitForNoOtherProxy() {
  for (int waited = 0; const auto other = platform::findProcessByName("velto_websocket_proxy"); ++waited) {
    if (waited == 600) {
      std::cerr << "another velto_websocket_proxy (pid " << *other << ") serves this machine\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Processor time of a process so far, in microseconds.
double cpuMicros(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in MiB ("RssAnon:", "VmSize:"; the kernel gives kB).
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

class ProxyRun {
 public:
  ProxyRun(const std::string& program, const std::string& directory, const std::vector<std::string>& args) {
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(directory.c_str()) != 0) _exit(127);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(devnull);
  }
  // Interrupted as by Ctrl-C, so that a proxy run under a profiler writes its profile; killed
  // when it has not ended within 10 s.
  ~ProxyRun() {
    ::kill(pid_, SIGINT);
    int status = 0;
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
      if (waited == 1000) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

double percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]);
}

// The program of the "proxy, before" path; empty without --before.
std::string beforeProxy;
// Quotes per frame (--batch): the stream's own messages carry many.
int quotesPerFrame = 1;

Result runCase(const Case& c, velto::websocket::testing::BroadcastServer& server, double seconds,
               const std::string& scratch) {
  Result result;
  result.c = c;
  const std::size_t count = static_cast<std::size_t>(c.rate * seconds);
  result.expected = count * static_cast<std::size_t>(c.clients);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v2/iex";
  const bool viaProxy = c.path != "direct";

  const bool earlierBuild = c.path == "proxy, before";
  const bool parking = c.path == "proxy, parking" || earlierBuild;
  std::unique_ptr<ProxyRun> proxy;
  if (viaProxy) {
    std::vector<std::string> args{"-s", "16777216"};
    if (!parking) args.insert(args.end(), {"-w", "poll"});
    proxy = std::make_unique<ProxyRun>(earlierBuild ? beforeProxy : std::string(VELTO_WEBSOCKET_PROXY), scratch, args);
  }
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < c.clients; ++i) {
    const std::string out = scratch + "/latencies." + std::to_string(i);
    clients.push_back(std::make_unique<ChildProcess>(
        PROXY_BENCH_CLIENT, std::vector<std::string>{viaProxy ? (parking ? "proxy-parking" : "proxy") : "direct", url,
                                                     std::to_string(count), out}));
  }
  const std::string ready = proxy ? "ready " + std::to_string(proxy->pid()) : "ready";
  for (auto& client : clients) {
    const std::string reply = client->reply();
    if (reply != ready) {
      std::cerr << "a client did not get ready: " << reply << " (another program's proxy may serve the machine)\n";
      result.received = 0;
      return result;
    }
  }
  result.ran = true;
  const std::size_t connections = viaProxy ? 1 : static_cast<std::size_t>(c.clients);
  while (server.connections() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  double idleCpu = 0;
  if (proxy) {
    const double before = cpuMicros(proxy->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idleCpu = (cpuMicros(proxy->pid()) - before) / 500000.0;
  }
  const double cpuBefore = proxy ? cpuMicros(proxy->pid()) : 0;
  const std::int64_t start = nowUs();
  const std::size_t perFrame = static_cast<std::size_t>(quotesPerFrame);
  for (std::size_t i = 0; i < count; i += perFrame) {
    const std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(i) * 1e6 / c.rate);
    while (nowUs() < due) platform::cpuRelax();
    const int quotes = static_cast<int>(std::min(perFrame, count - i));
    server.broadcast(velto::bench::quoteFrame(static_cast<std::int64_t>(i), quotes, nowUs()));
  }
  const std::int64_t end = nowUs();
  result.achieved_rate = static_cast<double>(count) * 1e6 / static_cast<double>(std::max<std::int64_t>(1, end - start));

  // Everything sent should be there within moments; whoever still waits is told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& client : clients) client->send("stop");
  std::vector<std::int64_t> all;
  for (int i = 0; i < c.clients; ++i) {
    clients[i]->reply();  // "done N": the file is written
    std::ifstream in(scratch + "/latencies." + std::to_string(i), std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
    std::vector<std::int64_t> latencies(bytes / sizeof(std::int64_t));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(latencies.data()),
            static_cast<std::streamsize>(latencies.size() * sizeof(std::int64_t)));
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  if (proxy) {
    result.proxy_anon_mib = statusMiB(proxy->pid(), "RssAnon:");
    result.proxy_virtual_mib = statusMiB(proxy->pid(), "VmSize:");
    const double cpu = cpuMicros(proxy->pid()) - cpuBefore;
    const double elapsed = static_cast<double>(nowUs() - start);
    result.proxy_cpu_us_per_message = count == 0 ? 0 : cpu / static_cast<double>(count);
    result.proxy_cpu_us_above_idle =
        count == 0 ? 0 : std::max(0.0, cpu - idleCpu * elapsed) / static_cast<double>(count);
    result.proxy_idle_cpu_share = idleCpu;
  }
  clients.clear();
  proxy.reset();
  server.closeAll();
  std::sort(all.begin(), all.end());
  result.received = all.size();
  result.median_us = percentile(all, 0.5);
  result.p99_us = percentile(all, 0.99);
  constexpr std::size_t kKeptSamples = 5000;
  const std::size_t step = std::max<std::size_t>(1, all.size() / kKeptSamples);
  for (std::size_t i = 0; i < all.size(); i += step) result.ranked_us.push_back(all[i]);
  if (!all.empty() && (all.size() - 1) % step != 0) result.ranked_us.push_back(all.back());
  return result;
}

// Spinning processes on every processor this program may use but one; killed on destruction.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int i = 1; i < CPU_COUNT(&set); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // A volatile store is a side effect, so the endless loop is one the compiler must keep.
        volatile std::uint64_t n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BackgroundLoad() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::size_t processes() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pathList = "direct,polling,parking,before";
  for (std::size_t i = 0; i + 1 < args.size();) {
    if (args[i] == "--batch") {
      quotesPerFrame = std::max(1, std::stoi(args[i + 1]));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (args[i] == "--before" || args[i] == "--paths") {
      (args[i] == "--before" ? beforeProxy : pathList) = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else {
      ++i;
    }
  }
  std::vector<const char*> paths;
  for (const auto& [word, path] : {std::pair{"direct", "direct"}, std::pair{"polling", "proxy, polling"},
                                   std::pair{"parking", "proxy, parking"}, std::pair{"before", "proxy, before"}}) {
    if (("," + pathList + ",").find(std::string(",") + word + ",") == std::string::npos) continue;
    if (std::string(word) == "before" && beforeProxy.empty()) continue;
    paths.push_back(path);
  }
  const bool gaps = !args.empty() && args.front() == "--gaps";
  const bool load = !args.empty() && args.front() == "--load";
  if (gaps || load) args.erase(args.begin());
  const double seconds = !gaps && args.size() > 0 ? std::stod(args[0]) : 2.0;
  const int rounds = gaps ? (args.size() > 0 ? std::stoi(args[0]) : 1) : (args.size() > 1 ? std::stoi(args[1]) : 3);
  std::vector<int> rates;
  for (std::size_t i = 2; !gaps && i < args.size(); ++i) rates.push_back(std::stoi(args[i]));
  if (rates.empty()) rates = {10000, 50000};

  // A client that got everything has ended before it is told to stop.
  ::signal(SIGPIPE, SIG_IGN);
  // The same lock as the proxy tests: the proxy's shared-memory names are the machine's.
  const int lock = ::open("/tmp/velto_proxy_tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock == -1 || flock(lock, LOCK_EX) != 0) return 1;
  if (!waitForNoOtherProxy()) return 1;
  char pattern[] = "/tmp/velto_proxy_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string scratch = pattern;
  std::filesystem::create_directories(scratch + "/Log");

  velto::websocket::testing::BroadcastServer server;
  // A proxy lets its clients join a websocket once the stream has authenticated it.
  server.setGreeting(R"([{"T":"success","msg":"authenticated"}])");
  if (!server.start()) return 1;

  // One untimed case first: the first connections of a run pay for warming up.
  runCase({"direct", 1, rates.front()}, server, 0.5, scratch);
  runCase({"proxy, polling", 1, rates.front()}, server, 0.5, scratch);

  std::vector<Case> cases;
  if (gaps) {
    // A gap of 1000 / rate ms before every message; about 300, 200 and 12 messages.
    for (const auto& [rate, span] : {std::pair{1000, 0.3}, std::pair{100, 2.0}, std::pair{1, 12.0}}) {
      for (const char* path : paths) cases.push_back({path, 1, rate, span});
    }
  } else {
    for (const int rate : rates) {
      for (const int clients : {1, 4, 8}) {
        for (const char* path : paths) cases.push_back({path, clients, rate});
      }
    }
  }
  std::unique_ptr<BackgroundLoad> background;
  if (load) {
    background = std::make_unique<BackgroundLoad>();
    std::printf("background load: %zu spinning processes\n", background->processes());
  }
  std::vector<std::vector<Result>> runs(cases.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Result run;
      for (int attempt = 0; attempt < 3 && !run.ran; ++attempt) {
        if (!waitForNoOtherProxy()) return 1;
        run = runCase(c, server, c.seconds > 0 ? c.seconds : seconds, scratch);
      }
      std::printf(
          "round %d  %-23s %d clients %6d/s: median %7.1f us  p99 %8.1f us  lost %zu of %zu  proxy cpu %.1f us/msg"
          " (idle %.2f cores)\n",
          round + 1, c.path.c_str(), c.clients, c.rate, run.median_us, run.p99_us, run.expected - run.received,
          run.expected, run.proxy_cpu_us_per_message, run.proxy_idle_cpu_share);
      std::fflush(stdout);
      runs[i].push_back(run);
    }
  }

  // The median over the rounds of one figure of a case.
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  const auto figure = [&](std::size_t i, double Result::*field) {
    std::vector<double> values;
    for (const Result& r : runs[i]) values.push_back(r.*field);
    return median(values);
  };
  std::printf(
      "\n| rate/s | clients | path | median us (lowest-highest) | p99 us | lost | sent rate/s | proxy CPU us/msg | "
      "above idle us/msg | proxy idle cores | proxy anon MiB | proxy virtual MiB | median vs direct | "
      "p99 vs direct |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    double direct = 0, directP99 = 0;
    for (std::size_t j = 0; j < cases.size(); ++j) {
      if (cases[j].path == "direct" && cases[j].clients == c.clients && cases[j].rate == c.rate) {
        direct = figure(j, &Result::median_us);
        directP99 = figure(j, &Result::p99_us);
      }
    }
    double lowest = 1e18, highest = 0;
    std::size_t lost = 0;
    for (const Result& r : runs[i]) {
      lowest = std::min(lowest, r.median_us);
      highest = std::max(highest, r.median_us);
      lost += r.expected - r.received;
    }
    const double med = figure(i, &Result::median_us);
    const bool viaProxy = c.path != "direct";
    char cpu[32] = "-", above[32] = "-", idle[32] = "-", anon[32] = "-", virt[32] = "-";
    if (viaProxy) {
      std::snprintf(cpu, sizeof cpu, "%.1f", figure(i, &Result::proxy_cpu_us_per_message));
      std::snprintf(above, sizeof above, "%.1f", figure(i, &Result::proxy_cpu_us_above_idle));
      std::snprintf(idle, sizeof idle, "%.3f", figure(i, &Result::proxy_idle_cpu_share));
      std::snprintf(anon, sizeof anon, "%.1f", figure(i, &Result::proxy_anon_mib));
      std::snprintf(virt, sizeof virt, "%.0f", figure(i, &Result::proxy_virtual_mib));
    }
    const double p99 = figure(i, &Result::p99_us);
    std::printf("| %d | %d | %s | %.0f (%.0f-%.0f) | %.0f | %zu | %.0f | %s | %s | %s | %s | %s | %.2f | %.2f |\n",
                c.rate, c.clients, c.path.c_str(), med, lowest, highest, p99, lost, figure(i, &Result::achieved_rate),
                cpu, above, idle, anon, virt, direct > 0 ? med / direct : 0.0, directP99 > 0 ? p99 / directP99 : 0.0);
  }
  bench::RawFigures raw("proxy_bench");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = c.path + ", " + std::to_string(c.clients) + " clients, " + std::to_string(c.rate) + "/s";
    std::vector<std::int64_t> samples;
    std::vector<double> delivered;
    for (const Result& r : runs[i]) {
      samples.insert(samples.end(), r.ranked_us.begin(), r.ranked_us.end());
      // What every client got of what the server sent, per second of sending.
      const double got = r.expected == 0 ? 0 : static_cast<double>(r.received) / static_cast<double>(r.expected);
      delivered.push_back(r.achieved_rate * c.clients * got);
    }
    raw.latency(path, "us", samples);
    raw.throughput(path, "records/s", median(delivered));
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
