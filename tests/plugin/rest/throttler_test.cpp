#include "plugin/rest/throttler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "plugin/core/plugin_context.h"
#if !defined(_WIN32)  // fork: tests/windows/ runs these across Windows processes
#include "tests/plugin/rest/child_processes.h"
#endif
#include "tests/plugin/rest/rest_fixture.h"
#include "tests/support/child_process.h"

namespace kavory {
namespace {

using testing::openOrFail;
using testing::uniqueBlockName;

using std::chrono::milliseconds;

// The test's clock, in milliseconds: stands still unless told to move on each reading.
std::atomic<std::int64_t> fakeNow{1'000'000};
std::atomic<std::int64_t> stepPerReading{0};
platform::MonotonicTime at(std::int64_t millis) { return platform::MonotonicTime(milliseconds(millis)); }
platform::MonotonicTime testClock() { return at(fakeNow.fetch_add(stepPerReading.load()) + stepPerReading.load()); }

int giveUp(int) { return 0; }

// Five calls a minute on the test clock; a caller that finds the window full calls the fake
// host's progress function.
ThrottlerPolicy smallWindow() { return {milliseconds(60000), 5, &testClock, &context().host}; }

class ThrottlerTest : public testing::RestTest {
 protected:
  void SetUp() override {
    RestTest::SetUp();
    settings().paidDataPlan = false;
    fakeNow = 1'000'000;
    stepPerReading = 0;
  }
  // Another process takes the lock the way the throttler does (its id in the lock word) and
  // then stops there.
  static void takeTheLockIn(testing::ChildProcess& holder, const Throttler& throttler) {
    ASSERT_EQ(holder.ask("open " + throttler.name()), "ok existed=1");
    ASSERT_EQ(holder.ask("map 64"), "ok");
    ASSERT_EQ(holder.ask("writepid 0"), "ok");
  }
  // Frees a waiter that was never let through, so that the test fails instead of hanging.
  static void freeTheLock(const Throttler& throttler) {
    int error = 0;
    const platform::SharedMemory block = platform::SharedMemory::openExisting(throttler.name(), error);
    const platform::SharedMemoryView view = block.map(64, error);
    std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(view.data())).store(0);
  }

  std::string key_ = uniqueBlockName("key");
};

TEST_F(ThrottlerTest, TheFirstCallOpensAWindow) {
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, smallWindow());
  Throttler& throttler = *throttlerOwned;
  EXPECT_EQ(throttler.name(), "KavoryThrottler" + key_);
  EXPECT_EQ(throttler.window(), (Throttler::Window{}));
  EXPECT_TRUE(throttler.waitForSending());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'000'000), 1}));
}

TEST_F(ThrottlerTest, TheCallAfterAFullWindowWaitsForItsEndAndOpensTheNext) {
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, smallWindow());
  Throttler& throttler = *throttlerOwned;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttler.waitForSending());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'000'000), 5}));
  EXPECT_EQ(host_.progressCalls(), 0);

  stepPerReading = 1000;  // time runs on while the caller waits
  EXPECT_TRUE(throttler.waitForSending());
  const Throttler::Window next = throttler.window();
  EXPECT_GE(next.start, at(1'000'000 + 60000));
  EXPECT_EQ(next.count, 1);
  EXPECT_GT(host_.progressCalls(), 0);  // the host was kept alive meanwhile
}

TEST_F(ThrottlerTest, AnAbortWhileWaitingLeavesTheRecordAlone) {
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, smallWindow());
  Throttler& throttler = *throttlerOwned;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttler.waitForSending());
  host_.abortProgressOnCall(3);
  EXPECT_FALSE(throttler.waitForSending());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'000'000), 5}));
}

TEST_F(ThrottlerTest, TheDefaultPolicyAllows200CallsPerMinute) {
  const ThrottlerPolicy policy{.now = &testClock, .host = &context().host};
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, policy);
  Throttler& throttler = *throttlerOwned;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(throttler.waitForSending());
  host_.abortProgressOnCall(1);
  EXPECT_FALSE(throttler.waitForSending());
  fakeNow += 59999;
  host_.abortProgressOnCall(1);
  EXPECT_FALSE(throttler.waitForSending());
  fakeNow += 1;
  EXPECT_TRUE(throttler.waitForSending());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'060'000), 1}));
}

// The window is timed on the monotonic clock, which a step of the wall clock leaves alone.
TEST_F(ThrottlerTest, TheDefaultPolicyTimesTheWindowOnTheMonotonicClock) {
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, ThrottlerPolicy{});
  Throttler& throttler = *throttlerOwned;
  const platform::MonotonicTime before = platform::MonotonicClock::now();
  ASSERT_TRUE(throttler.waitForSending());
  const platform::MonotonicTime after = platform::MonotonicClock::now();
  const Throttler::Window w = throttler.window();
  EXPECT_GE(w.start, before);
  EXPECT_LE(w.start, after);
}

// A start after now cannot come from this clock (a block written by an older plugin, which
// stored wall times): that window has ended rather than holding every caller until it comes.
TEST_F(ThrottlerTest, AWindowThatStartsAfterNowHasEnded) {
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, smallWindow());
  Throttler& throttler = *throttlerOwned;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttler.waitForSending());
  fakeNow -= 3'600'000;
  host_.abortProgressOnCall(1);
  EXPECT_TRUE(throttler.waitForSending());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'000'000 - 3'600'000), 1}));
}

TEST_F(ThrottlerTest, ThreadsTogetherPassNoMoreThanTheLimit) {
  constexpr int kLimit = 2000;
  const std::unique_ptr<Throttler> throttlerOwned =
      openOrFail<Throttler>(key_, ThrottlerPolicy{milliseconds(60000), kLimit, &testClock, &context().host});
  Throttler& throttler = *throttlerOwned;
  context().host.progress = &giveUp;  // a caller that finds the window full gives up at once
  std::atomic<int> passed{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (++ready; ready.load() < 4;) {
      }
      for (int i = 0; i < kLimit; ++i)
        if (throttler.waitForSending()) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), kLimit);
  EXPECT_EQ(throttler.window().count, kLimit);
}

#if !defined(_WIN32)
TEST_F(ThrottlerTest, ProcessesSharingAKeyPassNoMoreThanTheLimitAndOtherKeysAreApart) {
  constexpr int kLimit = 2000;
  const std::string otherKey = key_ + "other";
  // Keeps the block alive for the check below.
  const std::unique_ptr<Throttler> heldOwned =
      openOrFail<Throttler>(key_, ThrottlerPolicy{milliseconds(60000), kLimit, &testClock, &context().host});
  Throttler& held = *heldOwned;
  const auto results =
      testing::runChildren(uniqueBlockName("Barrier"), 3, [&](int index, std::string& out, const auto& startTogether) {
        context().host.progress = &giveUp;  // a full window makes a caller give up rather than wait
        const std::unique_ptr<Throttler> mineOwned = openOrFail<Throttler>(
            index < 2 ? key_ : otherKey, ThrottlerPolicy{milliseconds(60000), kLimit, &testClock, &context().host});
        Throttler& mine = *mineOwned;
        startTogether();
        int passed = 0;
        for (int i = 0; i < kLimit; ++i) passed += mine.waitForSending() ? 1 : 0;
        out = std::to_string(passed);
      });
  ASSERT_EQ(results[0].exitCode, 0);
  ASSERT_EQ(results[1].exitCode, 0);
  ASSERT_EQ(results[2].exitCode, 0);
  EXPECT_EQ(std::stoi(results[0].output) + std::stoi(results[1].output), kLimit);
  EXPECT_EQ(std::stoi(results[2].output), kLimit);  // another key has a budget of its own
  EXPECT_EQ(held.window().count, kLimit);
}
#endif

TEST_F(ThrottlerTest, ALockHeldByAProcessIsWaitedForUntilItIsKilledThenTakenOver) {
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, smallWindow());
  Throttler& throttler = *throttlerOwned;
  // As one killed between taking and releasing the lock would.
  testing::ChildProcess holder(KAVORY_LOCK_HOLDER, {"serve"});
  ASSERT_NO_FATAL_FAILURE(takeTheLockIn(holder, throttler));

  std::future<bool> sent = std::async(std::launch::async, [&] { return throttler.waitForSending(); });
  // Well past the time after which a waiter looks at the holder: a live one keeps the lock.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  holder.kill();
  if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    freeTheLock(throttler);
    FAIL() << "the lock of the killed process was never taken over";
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'000'000), 1}));
  EXPECT_TRUE(throttler.waitForSending());  // and it was released again
}

TEST_F(ThrottlerTest, ALockHeldFarLongerThanAnyHolderNeedsIsTakenOverEvenFromALiveProcess) {
  // The lock word names a process that runs, as a dead holder's reused id would.
  const std::unique_ptr<Throttler> throttlerOwned = openOrFail<Throttler>(key_, smallWindow());
  Throttler& throttler = *throttlerOwned;
  testing::ChildProcess holder(KAVORY_LOCK_HOLDER, {"serve"});
  ASSERT_NO_FATAL_FAILURE(takeTheLockIn(holder, throttler));
  std::future<bool> sent = std::async(std::launch::async, [&] { return throttler.waitForSending(); });
  if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    freeTheLock(throttler);
    FAIL() << "a lock held for ever by a live process was never taken over";
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(throttler.window(), (Throttler::Window{at(1'000'000), 1}));
}

TEST_F(ThrottlerTest, AnUnusableKeyFailsWithTheShmText) {
  Status failure;
  EXPECT_EQ(Throttler::open("a/b", {}, failure), nullptr);
  EXPECT_FALSE(failure.succeeded());
  EXPECT_EQ(failure.message.rfind("Failed to create shm. err=", 0), 0u) << failure.message;
}

}  // namespace
}  // namespace kavory
