/*
 * Draws order numbers from a counter whose record lives in a named shared memory block, and checks
 * that no two handles, threads or processes get the same one. A number is the date prefix times
 * 100000, plus a conflict offset, plus a running sequence. Handles opened under one name share the
 * record, which lasts as long as one of them is held. A fixed clock keeps the date part constant.
 */
#include "plugin/rest/order_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#if !defined(_WIN32)  // fork: tests/windows/ runs these across Windows processes
#include "tests/plugin/rest/child_processes.h"
#endif
#include "tests/plugin/rest/rest_fixture.h"

namespace kavory {
namespace {

using testing::openOrFail;
using testing::uniqueBlockName;

// Noon keeps the date clear of clock changes around midnight, and tm_isdst = -1 lets mktime work
// out daylight saving by itself. The caller needs the completed tm, not just the fields set here.
std::tm localDay(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  std::mktime(&t);  // fills tm_yday
  return t;
}

// The prefix is (year - 2020) * 1000 plus tm_yday, which counts from zero. December 20, 2023 is
// day 353, so 3 * 1000 + 353 = 3353, and January 1, 2024 gives 4000.
TEST(OrderDatePrefix, CombinesYearSince2020AndDayOfYear) {
  EXPECT_EQ(orderDatePrefix(localDay(2023, 12, 20)), 3353);
  EXPECT_EQ(orderDatePrefix(localDay(2024, 1, 1)), 4000);
  EXPECT_EQ(orderDatePrefix(localDay(2024, 12, 31)), 4365);  // leap year
  EXPECT_EQ(orderDatePrefix(localDay(2020, 3, 1)), 60);
}

// Serves as the counter's clock, so the expected numbers do not depend on the day the tests run.
// The static makes the conversion happen once.
std::int64_t noonOn20231220() {
  static const std::int64_t seconds = [] {
    std::tm t = localDay(2023, 12, 20);
    return static_cast<std::int64_t>(std::mktime(&t));
  }();
  return seconds;
}

class OrderCounterTest : public ::testing::Test {
 protected:
  // This handle keeps the block alive for the whole test. Calling uniqueBlockName with the same
  // word again within a test gives the same name, which is how the tests below reach this block a
  // second time.
  const std::unique_ptr<OrderCounter> owned_ = openOrFail<OrderCounter>(uniqueBlockName("Counter"), &noonOn20231220);
  OrderCounter& counter_ = *owned_;
};

TEST_F(OrderCounterTest, ANewBlockIsCreatedEmpty) {
  EXPECT_TRUE(counter_.created());
  EXPECT_EQ(counter_.load().sequence, 0);
  EXPECT_EQ(counter_.load().conflictOffset, 0);
  // The sequence is advanced before the number is built, so the first draw ends in 1: 3353 *
  // 100000 + 0 + 1.
  EXPECT_EQ(counter_.next(), 335300001);
}

TEST_F(OrderCounterTest, NextAdvancesTheSequenceAndKeepsTheOffset) {
  counter_.store({41, 0});
  EXPECT_EQ(counter_.next(), 335300042);
  EXPECT_EQ(counter_.load().sequence, 42);
  counter_.store({41, 20000});
  EXPECT_EQ(counter_.next(), 335320042);
  EXPECT_EQ(counter_.load().conflictOffset, 20000);
}

// 8191 + 1 wraps to 0. The sequence therefore stays below 10000, the step between conflict
// offsets, and cannot run into the next offset's numbers.
TEST_F(OrderCounterTest, SequenceWrapsAfter8191) {
  counter_.store({8191, 0});
  EXPECT_EQ(counter_.next(), 335300000);
  EXPECT_EQ(counter_.load().sequence, 0);
  EXPECT_EQ(counter_.load().conflictOffset, 0);
}

// A bump adds 10000 and leaves the sequence alone. It stops at 90000, where the highest number
// part is 90000 + 8191 = 98191, still below the 100000 at which the date prefix starts.
TEST_F(OrderCounterTest, BumpMovesToTheNextBlockUpTo90000) {
  counter_.store({5, 20000});
  counter_.bump();
  EXPECT_EQ(counter_.load().conflictOffset, 30000);
  EXPECT_EQ(counter_.load().sequence, 5);
  counter_.store({5, 90000});
  counter_.bump();
  EXPECT_EQ(counter_.load().conflictOffset, 90000);
}

// Reads the raw block through a second mapping instead of load(), which fixes the layout itself:
// the sequence at byte 0 and the offset at byte 4.
TEST_F(OrderCounterTest, TheRecordIsTwoLittleEndianWordsAtTheBlockStart) {
  counter_.store({0x01020304, 10000});
  int error = 0;
  auto other = platform::SharedMemory::createOrOpen(uniqueBlockName("Counter"), 64, error);
  ASSERT_TRUE(other.existed());
  auto view = other.map(64, error);
  std::int32_t words[2];
  std::memcpy(words, view.data(), sizeof words);
  EXPECT_EQ(words[0], 0x01020304);
  EXPECT_EQ(words[1], 10000);
}

// The second handle must not reset what it finds. It continues from 7 to 8, and the first handle
// then draws 9, both with the offset 10000.
TEST_F(OrderCounterTest, OpeningAHeldBlockUsesItsRecordAsFound) {
  counter_.store({7, 10000});
  const std::unique_ptr<OrderCounter> secondOwned =
      openOrFail<OrderCounter>(uniqueBlockName("Counter"), &noonOn20231220);
  OrderCounter& second = *secondOwned;
  EXPECT_FALSE(second.created());
  EXPECT_EQ(second.next(), 335310008);
  EXPECT_EQ(counter_.next(), 335310009);
}

TEST_F(OrderCounterTest, ThreadsNeverDrawTheSameNumber) {
  constexpr int kThreads = 4, kDraws = 2000;  // below one wrap of the sequence
  std::vector<std::vector<std::int32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all four have arrived, so that the draws
      // really overlap.
      for (++ready; ready.load() < kThreads;) {
      }
      // The outer vector already has its full size, so each thread appends to its own element
      // without a lock.
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(counter_.next());
    });
  for (auto& t : threads) t.join();
  std::set<std::int32_t> unique;
  for (const auto& d : drawn) unique.insert(d.begin(), d.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kDraws));
}

#if !defined(_WIN32)
TEST_F(OrderCounterTest, ProcessesNeverDrawTheSameNumber) {
  constexpr int kProcesses = 4, kDraws = 2000;
  const std::string name = uniqueBlockName("Counter");
  const auto results = testing::runChildren(
      uniqueBlockName("Barrier"), kProcesses, [&](int, std::string& out, const auto& startTogether) {
        // A handle of this process's own.
        const std::unique_ptr<OrderCounter> mineOwned = openOrFail<OrderCounter>(name, &noonOn20231220);
        OrderCounter& mine = *mineOwned;
        // The block is opened before the barrier, so the children compete in next() and not in
        // opening.
        startTogether();
        for (int i = 0; i < kDraws; ++i) {
          const std::int32_t n = mine.next();
          // The numbers travel to the parent as raw bytes, four for each draw, and are cut apart
          // again by that size below.
          out.append(reinterpret_cast<const char*>(&n), sizeof n);
        }
      });
  std::set<std::int32_t> unique;
  for (const auto& r : results) {
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.output.size(), kDraws * sizeof(std::int32_t));
    for (std::size_t i = 0; i < kDraws; ++i) {
      std::int32_t n;
      std::memcpy(&n, r.output.data() + i * sizeof n, sizeof n);
      unique.insert(n);
    }
  }
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kProcesses * kDraws));
  // The sequence began at 0 and 4 * 2000 = 8000 stays below the wrap, so this equality also shows
  // that no advance was lost between processes.
  EXPECT_EQ(counter_.load().sequence, kProcesses * kDraws);
}
#endif

// The inner scope ends the only handle, and the record goes with it. The stored 99 and 30000 must
// not reappear under the same name.
TEST(OrderCounter, ABlockNobodyHoldsAnyMoreStartsFromZero) {
  const std::string name = uniqueBlockName("Counter");
  {
    const std::unique_ptr<OrderCounter> firstOwned = openOrFail<OrderCounter>(name, nullptr);
    OrderCounter& first = *firstOwned;
    first.store({99, 30000});
  }
  const std::unique_ptr<OrderCounter> againOwned = openOrFail<OrderCounter>(name, nullptr);
  OrderCounter& again = *againOwned;
  EXPECT_TRUE(again.created());
  EXPECT_EQ(again.load().sequence, 0);
  EXPECT_EQ(again.load().conflictOffset, 0);
}

TEST(OrderCounter, AnUnusableNameFailsWithTheShmText) {
  Status failure;
  EXPECT_EQ(OrderCounter::open("no/slashes", nullptr, failure), nullptr);
  EXPECT_FALSE(failure.succeeded());
  // rfind with position 0 tests only the start of the message, because the error number after it
  // depends on the platform.
  EXPECT_EQ(failure.message.rfind("Failed to create shm. err=", 0), 0u) << failure.message;
}

}  // namespace
}  // namespace kavory
