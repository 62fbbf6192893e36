// Readers of a protocol queue that park while it is quiet: a parked reader costs next to no
// processor time and wakes on the next record, and under a stream of records with readers that
// park between every two of them none sleeps through a record (run under ThreadSanitizer too).
#include "velto_websocket_proxy/queue_idle_wait.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/velto_websocket_proxy/dependencies/tessel_queue/test_queue_names.h"
#include "velto_websocket_proxy/proxy_record_writer.h"

namespace velto::websocket {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far beyond any wake-up: a reader still asleep after this has slept through a record.
constexpr std::uint32_t kLongParkMs = 30000;
constexpr auto kLostWakeup = std::chrono::milliseconds(kLongParkMs / 2);

// A named queue with its wake-up, as the proxy makes them, and a writer that notifies.
struct QueueWithWakeup {
  std::string name = tessel::testing::uniqueQueueName("idle_wait");
  ByteQueue queue{4096, name};
  platform::SharedWakeup wakeup = [this] {
    int error = 0;
    return platform::SharedWakeup::createOrOpen(name + kWakeupSuffix, error);
  }();

  void write(std::uint32_t value) {
    const std::uint64_t index = queue.reserve(sizeof value);
    std::memcpy(&queue[index], &value, sizeof value);
    queue.publish(index, sizeof value);
    wakeup.notifyAll();
  }
};

// A reader thread the way the plugin's and the proxy's loops read: a record, or an idle pass.
class Reader {
 public:
  Reader(QueueWithWakeup& q, IdlePolicy policy) : q_(q) {
    wakeup_ = openQueueWakeup(q.name);
    EXPECT_TRUE(wakeup_);
    read_index_ = q.queue.initial_reading_index();
    thread_ = std::thread([this, policy] { run(policy); });
  }
  // The stop is the event a parked reader is woken for, like a record.
  ~Reader() {
    stop_.store(true);
    q_.wakeup.notifyAll();
    thread_.join();
  }
  std::uint32_t last() const { return last_.load(std::memory_order_acquire); }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  bool inOrder() const { return in_order_.load(); }
  // Processor time of the reader thread so far.
  std::chrono::nanoseconds cpuTime() const {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(native_, &clock) != 0 || clock_gettime(clock, &used) != 0) return {};
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }

 private:
  void run(IdlePolicy policy) {
    native_ = pthread_self();
    ready_.store(true);
    QueueIdleWait idle(&wakeup_, policy);
    std::uint32_t expected = 1;
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto [bytes, count] = q_.queue.read(read_index_);
      if (bytes != nullptr) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes, sizeof value);
        if (value != expected++) in_order_.store(false);
        last_.store(value, std::memory_order_release);
        received_.fetch_add(1, std::memory_order_release);
        idle.worked();
        continue;
      }
      idle.idle(kLongParkMs, [this] {
        std::uint64_t at = read_index_;
        return q_.queue.read(at).first != nullptr || stop_.load(std::memory_order_relaxed);
      });
    }
  }

 public:
  void waitReady() const {
    while (!ready_.load()) std::this_thread::yield();
  }

 private:
  QueueWithWakeup& q_;
  platform::SharedWakeup wakeup_;
  std::uint64_t read_index_ = 0;
  std::atomic<std::uint32_t> last_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> in_order_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  pthread_t native_{};
  std::thread thread_;
};

TEST(QueueIdleWait, AParkedReaderCostsNoProcessorAndWakesOnTheNextRecord) {
  QueueWithWakeup q;
  auto reader = std::make_unique<Reader>(q, IdlePolicy{});
  reader->waitReady();
  q.write(1);
  while (reader->received() < 1) std::this_thread::yield();

  // Quiet for a second: the reader spins and yields for well under a millisecond, then sleeps.
  std::this_thread::sleep_for(100ms);
  const auto before = reader->cpuTime();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(reader->cpuTime() - before, 50ms) << "a polling reader would use the whole second";

  const auto start = Clock::now();
  q.write(2);
  while (reader->received() < 2 && Clock::now() - start < kLostWakeup) std::this_thread::yield();
  EXPECT_EQ(reader->last(), 2u) << "the parked reader slept through the record";
}

TEST(QueueIdleWait, ReadersThatParkBetweenEveryRecordMissNone) {
  // No spin and no yield: every pass that finds nothing parks, so each record meets readers on
  // their way into the park, announced or not, asleep or not.
  constexpr int kReaders = 4;
  constexpr std::uint32_t kRecords = 20000;
  QueueWithWakeup q;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Reader>(q, IdlePolicy{0us, 0us}));
    readers.back()->waitReady();
  }
  for (std::uint32_t value = 1; value <= kRecords; ++value) {
    q.write(value);
    const auto published = Clock::now();
    for (const auto& r : readers) {
      while (r->last() != value) {
        ASSERT_LT(Clock::now() - published, kLostWakeup) << "a reader slept through record " << value;
        std::this_thread::yield();
      }
    }
  }
  for (const auto& r : readers) EXPECT_TRUE(r->inOrder());
}

}  // namespace
}  // namespace velto::websocket
