// One-way latency and throughput of TesselQueue between processes, side by side with a
// Boost.Interprocess message_queue, a Unix-domain socket pair, and a cache-line ping-pong
// between the same two cores as the floor. Run by hand:
//
//   queue_bench [writer core] [reader core] [three more reader cores]   (default 2 3 4 5 6)
//
// Latency: the writer stamps the monotonic clock into a record, sends it, and waits for the
// reader's acknowledgement and a pause before the next one, so every record finds an idle
// reader; the reader takes the clock when the record is in its hands. Throughput: one writer
// sends records as fast as the transport takes them to one or four readers, each of which
// must receive every record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "transports.h"

namespace bench {
namespace {

constexpr std::size_t kWarmup = 10000;
constexpr std::size_t kSamples = 100000;
constexpr std::int64_t kPauseNs = 5000;
constexpr std::uint64_t kPingPongRounds = 1000000;

struct Latency {
  std::int64_t median;
  std::int64_t p99;
};

void spinUntil(std::int64_t deadlineNs) {
  while (nowNs() < deadlineNs) cpuRelax();
}

template <class Transport>
Latency measureLatency(const std::vector<int>& cores, std::size_t length) {
  Shared* shared = mapShared();
  Transport transport;
  transport.prepare(1);
  runPinned(
      cores, 1,
      [&] {
        transport.openWriter();
        shared->created.store(1, std::memory_order_release);
        while (shared->readersReady.load(std::memory_order_acquire) < 1) cpuRelax();
        unsigned char record[1024] = {};
        for (std::size_t s = 0; s < kWarmup + kSamples; ++s) {
          spinUntil(nowNs() + kPauseNs);
          const std::int64_t stamp = nowNs();
          std::memcpy(record, &stamp, sizeof stamp);
          transport.send(record, length);
          while (shared->ack.load(std::memory_order_acquire) != s + 1) cpuRelax();
        }
      },
      [&](int) {
        while (shared->created.load(std::memory_order_acquire) == 0) cpuRelax();
        transport.openReader(0);
        shared->readersReady.fetch_add(1, std::memory_order_release);
        unsigned char record[1024];
        for (std::size_t s = 0; s < kWarmup + kSamples; ++s) {
          transport.receive(0, record);
          const std::int64_t seen = nowNs();
          std::int64_t stamp;
          std::memcpy(&stamp, record, sizeof stamp);
          if (s >= kWarmup) shared->latencyNs[s - kWarmup] = seen - stamp;
          shared->ack.store(s + 1, std::memory_order_release);
        }
      });
  transport.close();
  std::vector<std::int64_t> samples(shared->latencyNs, shared->latencyNs + kSamples);
  unmapShared(shared);
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

// Records per second that every one of `readers` readers received, or 0 when a reader
// missed or misordered a record.
template <class Transport>
double measureThroughput(const std::vector<int>& cores, std::size_t length, int readers, std::uint64_t records) {
  Shared* shared = mapShared();
  Transport transport;
  transport.prepare(readers);
  std::int64_t startNs = 0;
  runPinned(
      cores, readers,
      [&] {
        transport.openWriter();
        shared->created.store(1, std::memory_order_release);
        while (shared->readersReady.load(std::memory_order_acquire) < static_cast<std::uint64_t>(readers)) cpuRelax();
        const std::uint64_t window = Transport::window(length);
        unsigned char record[1024] = {};
        startNs = nowNs();
        for (std::uint64_t s = 0; s < records; ++s) {
          if (s % 64 == 0) {
            // Keep every reader within the window: the ring overwrites, it does not wait.
            for (int i = 0; i < readers; ++i) {
              while (s - shared->readers[i].received.load(std::memory_order_relaxed) > window) cpuRelax();
            }
          }
          std::memcpy(record, &s, sizeof s);
          transport.send(record, length);
        }
      },
      [&](int i) {
        while (shared->created.load(std::memory_order_acquire) == 0) cpuRelax();
        transport.openReader(i);
        shared->readersReady.fetch_add(1, std::memory_order_release);
        unsigned char record[1024];
        std::uint64_t errors = 0;
        for (std::uint64_t s = 0; s < records; ++s) {
          const std::size_t got = transport.receive(i, record);
          std::uint64_t sequence;
          std::memcpy(&sequence, record, sizeof sequence);
          if (got != length || sequence != s) ++errors;
          if (s % 64 == 63) shared->readers[i].received.store(s + 1, std::memory_order_relaxed);
        }
        shared->readers[i].errors.store(errors);
        shared->readers[i].doneNs.store(nowNs());
      });
  transport.close();
  std::int64_t endNs = 0;
  std::uint64_t errors = 0;
  for (int i = 0; i < readers; ++i) {
    endNs = std::max(endNs, shared->readers[i].doneNs.load());
    errors += shared->readers[i].errors.load();
  }
  unmapShared(shared);
  if (errors != 0) return 0;
  return static_cast<double>(records) * 1e9 / static_cast<double>(endNs - startNs);
}

// One cache line bounced between the two cores; half a round trip is the fastest any
// transport through memory can tell the other core something.
double pingPongOneWayNs(const std::vector<int>& cores) {
  Shared* shared = mapShared();
  std::int64_t elapsed = 0;
  runPinned(
      cores, 1,
      [&] {
        const std::int64_t start = nowNs();
        for (std::uint64_t i = 0; i < kPingPongRounds; ++i) {
          shared->ball.store(2 * i + 1, std::memory_order_release);
          while (shared->ball.load(std::memory_order_acquire) != 2 * i + 2) cpuRelax();
        }
        elapsed = nowNs() - start;
      },
      [&](int) {
        for (std::uint64_t i = 0; i < kPingPongRounds; ++i) {
          while (shared->ball.load(std::memory_order_acquire) != 2 * i + 1) cpuRelax();
          shared->ball.store(2 * i + 2, std::memory_order_release);
        }
      });
  unmapShared(shared);
  return static_cast<double>(elapsed) / (2.0 * kPingPongRounds);
}

struct Row {
  const char* transport;
  std::size_t length;
  Latency latency;
  double oneReader;
  double fourReaders;
};

template <class Transport>
Row measure(const std::vector<int>& cores, std::size_t length) {
  const std::uint64_t records = length <= 64 ? 2000000 : 500000;
  return {Transport::kName, length, measureLatency<Transport>(cores, length),
          measureThroughput<Transport>(cores, length, 1, records),
          measureThroughput<Transport>(cores, length, 4, records)};
}

int run(const std::vector<int>& cores) {
  const double floorNs = pingPongOneWayNs(cores);
  std::printf("cores: writer %d, readers %d %d %d %d\n", cores[0], cores[1], cores[2], cores[3], cores[4]);
  std::printf("cache-line ping-pong one way: %.0f ns\n\n", floorNs);
  std::printf("| record | transport | median ns | p99 ns | median / ping-pong | 1 reader rec/s | 4 readers rec/s |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (std::size_t length : {std::size_t{32}, std::size_t{512}}) {
    const Row rows[] = {measure<TesselTransport>(cores, length), measure<BoostTransport>(cores, length),
                        measure<SocketTransport>(cores, length)};
    for (const Row& row : rows) {
      std::printf("| %zu B | %s | %lld | %lld | %.2f | %.3g | %.3g |\n", row.length, row.transport,
                  static_cast<long long>(row.latency.median), static_cast<long long>(row.latency.p99),
                  row.latency.median / floorNs, row.oneReader, row.fourReaders);
    }
    const Row& tessel = rows[0];
    for (const Row& other : {rows[1], rows[2]}) {
      std::printf("| %zu B | %s / TesselQueue | %.1fx | %.1fx | | %.1fx | %.1fx |\n", length, other.transport,
                  double(other.latency.median) / double(tessel.latency.median),
                  double(other.latency.p99) / double(tessel.latency.p99), tessel.oneReader / other.oneReader,
                  tessel.fourReaders / other.fourReaders);
    }
  }
  std::printf("\n(rows \"X / TesselQueue\": how many times X's latency exceeds TesselQueue's, and how many times\n"
              " TesselQueue's throughput exceeds X's)\n");
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::vector<int> cores{2, 3, 4, 5, 6};
  for (int i = 1; i < argc && i <= 5; ++i) cores[i - 1] = std::atoi(argv[i]);
  return bench::run(cores);
}
