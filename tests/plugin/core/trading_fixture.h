// Shared set-up of the entry point tests: a fresh host folder with Log/, the fake host
// installed, fixed endpoints, a clock the test moves, an order counter block and throttler key
// of this test's own, and the context's trading state back at its initial values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unistd.h>

#include "platform/clock.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"
#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/support/fake_host.h"

namespace kavory::testing {

inline const std::string kLive = "https://live.test";
inline const std::string kPaper = "https://paper.test";
inline const std::string kData = "https://data.test";
inline const std::string kStream = "wss://stream.test";

// The account every login reads unless a test says otherwise.
inline const std::string kAccountReply = R"({"account_number":"PA12345","cash":"1000","equity":"1000"})";

// The time the plugin reads; tests move it instead of waiting. Both clocks run with it, and a
// step of the wall clock moves the wall reading alone.
inline std::int64_t& fakeNowMillis() {
  static std::int64_t now = 1718904458000;  // 2024-06-20 17:27:38 UTC
  return now;
}
inline std::int64_t& fakeWallStepMillis() {
  static std::int64_t step = 0;
  return step;
}
inline std::int64_t readFakeNow() { return fakeNowMillis() + fakeWallStepMillis(); }
inline platform::MonotonicTime readFakeMonotonic() {
  return platform::MonotonicTime(std::chrono::milliseconds(fakeNowMillis()));
}
// The plugin's pauses pass on that clock at once.
inline bool fakePause(std::chrono::milliseconds length) {
  fakeNowMillis() += length.count();
  return true;
}

// A name no other test program on the machine uses at the same time.
inline std::string uniqueName(const std::string& base) {
  return base + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

inline void resetTradingState(PluginContext& ctx) {
  ctx.release();
  ctx.serviceSetup = ServiceSetup{};
  ctx.orderText.clear();
  ctx.timeInForce = TimeInForce::fok;
  ctx.nextOrderLotAmount.reset();
  ctx.symbol.clear();
  ctx.seenAssets.clear();
  ctx.symbolList.clear();
  ctx.lastQuotes = {};
  ctx.lastQuotes.code = 1;
  ctx.lastQuotes.message = "No Data";
  ctx.lastTrades = {};
  ctx.lastTrades.code = 1;
  ctx.lastTrades.message = "No Data";
  ctx.lastRestPoll = {};
  ctx.priceOrigins.clear();
  ctx.subscriptionRetries.clear();
  ctx.quoteTurn = {};
  ctx.tradeTurn = {};
  ctx.trades.clear();
  ctx.assets.clear();
  ctx.assetListFetched = false;
}

class TradingTest : public HostDirTest {
 protected:
  void SetUp() override {
    HostDirTest::SetUp();
    saved_ = settings();
    settings().liveUrl = kLive;
    settings().paperUrl = kPaper;
    settings().dataUrl = kData;
    settings().streamUrl = kStream;
    settings().paidDataPlan = true;
    settings().fractionalLotAmount = 1.0;
    settings().logLevel = 0;
    host_.install();
    PluginContext& ctx = context();
    resetTradingState(ctx);
    ctx.serviceSetup.orderCounterName = uniqueName("KavoryOrderCounterTest");
    ctx.serviceSetup.pause = &fakePause;
    ctx.nowMillis = &readFakeNow;
    ctx.monotonicNow = &readFakeMonotonic;
    fakeWallStepMillis() = 0;
    key_ = uniqueName("KEY");
    // A new counter block reads the order history once; an empty history ends that at once.
    host_.reply("GET", "/v2/orders?status=all", "[]");
    host_.reply("GET", "/v2/account", kAccountReply);
  }

  void TearDown() override {
    EXPECT_EQ(host_.transferProblems(), "");
    PluginContext& ctx = context();
    resetTradingState(ctx);
    ctx.nowMillis = &platform::wallClockMillis;
    ctx.monotonicNow = &platform::MonotonicClock::now;
    settings() = saved_;
    pluginLog().setLevel(OFF);
    pluginLog().setTypeMask(0xBF);
    pluginLog().close();
    HostDirTest::TearDown();
  }

  // Logs in to the paper account and forgets what that sent and showed.
  void loginPaper() {
    char account[1024];
    ASSERT_EQ(BrokerLogin(key_.c_str(), "SECRET", "Demo", account), 1);
    host_.clearCalls();
    host_.clearMessages();
  }

  std::vector<HttpCall> callsTo(const std::string& part) const { return host_.callsTo(part); }

  FakeHost host_;
  PluginSettings saved_;
  std::string key_;
};

}  // namespace kavory::testing
