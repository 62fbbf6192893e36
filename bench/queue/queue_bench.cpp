// One-way latency and throughput of TesselQueue between processes, side by side with a
// Boost.Interprocess message_queue, a Unix-domain socket pair, and a cache-line ping-pong
// between the same two cores as the floor. Run by hand, on a machine as idle as can be had:
//
//   queue_bench [writer core] [reader core] [three more reader cores]   (default 2 3 4 5 6)
//
// Latency: the writer stamps the monotonic clock into a record, sends it, and waits for the
// reader's acknowledgement and a pause before the next one, so every record finds an idle
// reader; the reader takes the clock once it holds the record and has read the stamp from
// it. Throughput: one writer sends records as fast as the transport takes them to one or
// four readers, each of which must receive every record and reads all of its bytes.
//
// Every figure is the best of three runs: on a shared machine a run that another process
// preempted measures that process, not the transport. The samples of the kept runs and the
// throughputs go to queue_bench_latency.csv and queue_bench_throughput.csv as well
// (bench/common/raw_figures.h), which scripts/plot-bench draws.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/raw_figures.h"
#include "bench_processes.h"
#include "transports.h"

namespace bench {
namespace {

constexpr std::size_t kWarmup = 10000;
constexpr std::size_t kSamples = 50000;
constexpr int kRuns = 3;
constexpr std::int64_t kPauseNs = 5000;

struct Latency {
  std::int64_t median;
  std::int64_t p99;
  std::int64_t pingPong;              // half the round trip of a cache line bounced between the two cores
  std::int64_t bareLine;              // a time stamp's one-way trip through a bare cache line
  std::vector<std::int64_t> samples;  // every one-way latency, ns
};

void spinUntil(std::int64_t deadlineNs) {
  while (nowNs() < deadlineNs) cpuRelax();
}

// Two floors are sampled next to every record, on the same cores at the same moments, so
// that whatever the host does with the cores meanwhile falls on them alike: the classic
// ping-pong (a line bounced kBounces times, half the round trip), and one time stamp sent
// through a bare cache line the way the records are sent, with the same pause before it and
// the same clock reads in it.
template <class Transport>
Latency measureLatency(const std::vector<int>& cores, std::size_t length) {
  constexpr std::uint64_t kBounces = 16;
  const std::size_t warmup = std::max<std::size_t>(kWarmup, Transport::lapRecords(length));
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
        std::uint64_t ball = 0;
        for (std::size_t s = 0; s < warmup + kSamples; ++s) {
          const std::int64_t bounceStart = nowNs();
          for (std::uint64_t b = 0; b < kBounces; ++b) {
            shared->ball.store(++ball, std::memory_order_release);
            ++ball;
            while (shared->ball.load(std::memory_order_acquire) != ball) cpuRelax();
          }
          const std::int64_t pingPong = (nowNs() - bounceStart) / std::int64_t{2 * kBounces};
          if (s >= warmup) shared->pingPongNs[s - warmup] = pingPong;

          spinUntil(nowNs() + kPauseNs);
          shared->stampLine.store(static_cast<std::uint64_t>(nowNs()), std::memory_order_release);
          while (shared->stampEcho.load(std::memory_order_acquire) != s + 1) cpuRelax();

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
        unsigned char buffer[1025];  // a whole queue record, the longest
        std::uint64_t ball = 0;
        std::uint64_t lastStamp = 0;
        for (std::size_t s = 0; s < warmup + kSamples; ++s) {
          for (std::uint64_t b = 0; b < kBounces; ++b) {
            ++ball;
            while (shared->ball.load(std::memory_order_acquire) != ball) cpuRelax();
            shared->ball.store(++ball, std::memory_order_release);
          }

          std::uint64_t lineStamp;
          while ((lineStamp = shared->stampLine.load(std::memory_order_acquire)) == lastStamp) cpuRelax();
          const std::int64_t lineSeen = nowNs();
          lastStamp = lineStamp;
          if (s >= warmup) shared->bareLineNs[s - warmup] = lineSeen - static_cast<std::int64_t>(lineStamp);
          shared->stampEcho.store(s + 1, std::memory_order_release);

          std::size_t got = 0;
          const unsigned char* received = transport.receive(0, buffer, got);
          std::int64_t stamp;
          std::memcpy(&stamp, received, sizeof stamp);
          const std::int64_t seen = nowNs();
          if (s >= warmup) shared->latencyNs[s - warmup] = seen - stamp;
          shared->ack.store(s + 1, std::memory_order_release);
        }
      });
  transport.close();
  const auto sampled = [](const std::int64_t* values, double fraction) {
    return percentile(std::vector<std::int64_t>(values, values + kSamples), fraction);
  };
  const Latency latency{sampled(shared->latencyNs, 0.5), sampled(shared->latencyNs, 0.99),
                        sampled(shared->pingPongNs, 0.5), sampled(shared->bareLineNs, 0.5),
                        std::vector<std::int64_t>(shared->latencyNs, shared->latencyNs + kSamples)};
  unmapShared(shared);
  return latency;
}

// What every reader does with every byte of a record in the throughput runs, as a client
// does when it parses one; the sequence number in the first 8 bytes does not count.
std::uint64_t checksum(const unsigned char* record, std::size_t length) {
  std::uint64_t sum = 0;
  for (std::size_t i = 8; i < length; ++i) sum += record[i];
  return sum;
}

// Records per second that every one of `readers` readers received, or 0 when a reader
// missed or misordered a record.
template <class Transport>
double measureThroughput(const std::vector<int>& cores, std::size_t length, int readers, std::uint64_t records) {
  Shared* shared = mapShared();
  Transport transport;
  transport.prepare(readers);
  const std::uint64_t expectedChecksum = 0x5A * (length - 8);
  std::int64_t startNs = 0;
  runPinned(
      cores, readers,
      [&] {
        transport.openWriter();
        shared->created.store(1, std::memory_order_release);
        while (shared->readersReady.load(std::memory_order_acquire) < static_cast<std::uint64_t>(readers)) cpuRelax();
        const std::uint64_t window = Transport::window(length);
        unsigned char record[1024];
        std::memset(record, 0x5A, sizeof record);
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
        unsigned char buffer[1025];  // a whole queue record, the longest
        std::uint64_t errors = 0;
        for (std::uint64_t s = 0; s < records; ++s) {
          std::size_t got = 0;
          const unsigned char* received = transport.receive(i, buffer, got);
          std::uint64_t sequence;
          std::memcpy(&sequence, received, sizeof sequence);
          if (got != length || sequence != s || checksum(received, got) != expectedChecksum) ++errors;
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

struct Row {
  const char* transport;
  std::size_t length;
  Latency latency;
  double oneReader;
  double fourReaders;
};

template <class Transport>
Row measureOnce(const std::vector<int>& cores, std::size_t length) {
  const std::uint64_t records = length <= 64 ? 1000000 : 250000;
  return {Transport::kName, length, measureLatency<Transport>(cores, length),
          measureThroughput<Transport>(cores, length, 1, records),
          measureThroughput<Transport>(cores, length, 4, records)};
}

// Keeps the run with the lowest median latency, and the highest throughputs.
void keepBest(Row& best, const Row& run) {
  if (best.latency.median == 0 || run.latency.median < best.latency.median) best.latency = run.latency;
  best.oneReader = std::max(best.oneReader, run.oneReader);
  best.fourReaders = std::max(best.fourReaders, run.fourReaders);
}

int run(const std::vector<int>& cores) {
  RawFigures figures("queue_bench");
  std::printf("cores: writer %d, readers %d %d %d %d\n\n", cores[0], cores[1], cores[2], cores[3], cores[4]);
  std::printf(
      "| record | transport | median ns | p99 ns | ping-pong ns | median / ping-pong | bare line ns | "
      "median / bare line | 1 reader rec/s | 4 readers rec/s |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t length : {std::size_t{32}, std::size_t{512}}) {
    Row rows[] = {{TesselTransport::kName, length, {}, 0, 0},
                  {BoostTransport::kName, length, {}, 0, 0},
                  {SocketTransport::kName, length, {}, 0, 0},
                  {TesselCopyTransport::kName, length, {}, 0, 0}};
    // Runs alternate between the transports, so that a busy spell of the host does not
    // fall on one of them only.
    for (int run = 0; run < kRuns; ++run) {
      keepBest(rows[0], measureOnce<TesselTransport>(cores, length));
      keepBest(rows[1], measureOnce<BoostTransport>(cores, length));
      keepBest(rows[2], measureOnce<SocketTransport>(cores, length));
      keepBest(rows[3], measureOnce<TesselCopyTransport>(cores, length));
    }
    for (const Row& row : rows) {
      std::printf("| %zu B | %s | %lld | %lld | %lld | %.2f | %lld | %.2f | %.3g | %.3g |\n", row.length, row.transport,
                  static_cast<long long>(row.latency.median), static_cast<long long>(row.latency.p99),
                  static_cast<long long>(row.latency.pingPong),
                  double(row.latency.median) / double(row.latency.pingPong),
                  static_cast<long long>(row.latency.bareLine),
                  double(row.latency.median) / double(row.latency.bareLine), row.oneReader, row.fourReaders);
    }
    for (const Row& row : rows) {
      const std::string path = std::to_string(row.length) + " B " + row.transport;
      figures.latency(path, "ns", row.latency.samples);
      figures.throughput(path + ", 1 reader", "records/s", row.oneReader);
      figures.throughput(path + ", 4 readers", "records/s", row.fourReaders);
    }
    const Row& tessel = rows[0];
    for (const Row& other : {rows[1], rows[2], rows[3]}) {
      std::printf("| %zu B | %s / TesselQueue | %.1fx | %.1fx | | | | | %.1fx | %.1fx |\n", length, other.transport,
                  double(other.latency.median) / double(tessel.latency.median),
                  double(other.latency.p99) / double(tessel.latency.p99), tessel.oneReader / other.oneReader,
                  tessel.fourReaders / other.fourReaders);
    }
  }
  std::printf(
      "\n(rows \"X / TesselQueue\": how many times X's latency exceeds TesselQueue's, and how many times\n"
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
