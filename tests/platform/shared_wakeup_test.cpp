// The cross-process wake-up: waiters in this and another process are woken by a notification
// that comes after their announcement, however late they go to sleep, and sleep their timeout out
// when none comes. Built for Linux and for Windows (run under Wine).
#include "platform/shared_wakeup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

using kavory::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Far beyond any wake-up: a test that waits this long has lost one.
constexpr std::uint32_t kNeverMs = 60000;

std::string uniqueName() {
  static std::atomic<int> next{0};
  return "wakeup_test_" + std::to_string(currentProcessId()) + "_" + std::to_string(next++);
}

SharedWakeup created(const std::string& name) {
  int error = 0;
  SharedWakeup wakeup = SharedWakeup::createOrOpen(name, error);
  EXPECT_TRUE(wakeup) << "error " << error;
  return wakeup;
}

TEST(SharedWakeup, OpeningANameNobodyHoldsFails) {
  int error = 0;
  EXPECT_FALSE(SharedWakeup::openExisting(uniqueName(), error));
  EXPECT_NE(error, 0);
}

TEST(SharedWakeup, ANotificationBetweenAnnouncementAndSleepIsNotLost) {
  const std::string name = uniqueName();
  SharedWakeup waiter = created(name);
  int error = 0;
  SharedWakeup notifier = SharedWakeup::openExisting(name, error);
  ASSERT_TRUE(notifier);

  const std::uint32_t ticket = waiter.prepareWait();
  notifier.notifyAll();
  const auto start = Clock::now();
  waiter.wait(ticket, kNeverMs);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kNeverMs / 2));
  EXPECT_NE(waiter.prepareWait(), ticket);
  waiter.cancelWait();
}

TEST(SharedWakeup, AWaiterOfAnotherProcessIsWokenOrSleepsItsTimeoutOut) {
  const std::string name = uniqueName();
  SharedWakeup wakeup = created(name);
  ChildProcess peer(SHARED_WAKEUP_PEER, {});
  ASSERT_TRUE(peer.started());

  ASSERT_EQ(peer.ask("wait " + name + " 100"), "announced");
  EXPECT_EQ(peer.reply(), "timeout");

  // Notified right after the announcement: the peer may not sleep yet, and is woken all the same.
  ASSERT_EQ(peer.ask("wait " + name + " " + std::to_string(kNeverMs)), "announced");
  wakeup.notifyAll();
  EXPECT_EQ(peer.reply(), "woken");
}

TEST(SharedWakeup, ANotifierInAnotherProcessWakesEveryWaiterHere) {
  const std::string name = uniqueName();
  SharedWakeup keep = created(name);
  ChildProcess peer(SHARED_WAKEUP_PEER, {});
  ASSERT_TRUE(peer.started());
  constexpr int kWaiters = 3;
  // A plain count: std::barrier's waits are not to be trusted under every C++ runtime here.
  std::atomic<int> announced{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      int error = 0;
      SharedWakeup own = SharedWakeup::openExisting(name, error);  // one handle per waiting thread
      const std::uint32_t ticket = own.prepareWait();
      announced.fetch_add(1);
      own.wait(ticket, kNeverMs);
      if (own.prepareWait() != ticket) woken.fetch_add(1);
      own.cancelWait();
    });
  }
  while (announced.load() < kWaiters) std::this_thread::yield();
  EXPECT_EQ(peer.ask("notify " + name), "notified");
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

// A host killed in its sleep never withdraws: the next notifier counts it out, and later
// notifications find nobody to wake, while a live waiter of another process is still woken.
TEST(SharedWakeup, AWaiterKilledInItsSleepIsCountedOut) {
  const std::string name = uniqueName();
  SharedWakeup wakeup = created(name);
  ChildProcess killed(SHARED_WAKEUP_PEER, {});
  ChildProcess alive(SHARED_WAKEUP_PEER, {});
  ASSERT_TRUE(killed.started() && alive.started());
  ASSERT_EQ(killed.ask("wait " + name + " " + std::to_string(kNeverMs)), "announced");
  ASSERT_EQ(wakeup.announcedWaiters(), 1u);
  killed.kill();
  killed.wait();

  ASSERT_EQ(alive.ask("wait " + name + " " + std::to_string(kNeverMs)), "announced");
  ASSERT_EQ(wakeup.announcedWaiters(), 2u);
  wakeup.notifyAll();
  EXPECT_EQ(alive.reply(), "woken");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (wakeup.announcedWaiters() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wakeup.notifyAll();
  }
  EXPECT_EQ(wakeup.announcedWaiters(), 0u);

  // The dead waiter's slot is free again, and the wake-up still works for the next one.
  ASSERT_EQ(alive.ask("wait " + name + " " + std::to_string(kNeverMs)), "announced");
  EXPECT_EQ(wakeup.announcedWaiters(), 1u);
  wakeup.notifyAll();
  EXPECT_EQ(alive.reply(), "woken");
  EXPECT_EQ(wakeup.announcedWaiters(), 0u);
}

}  // namespace
}  // namespace platform
