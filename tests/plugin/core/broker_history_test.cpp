/*
 * Drives BrokerHistory2 against a fake host and follows a download from end to end: host dates
 * become a start and an end in the request to /bars, and the bars that come back are written as
 * ticks, newest first. The fixture opens the trading client and the data client built on it, and
 * puts the shared settings back afterwards. Ticks are filled with -1 beforehand, so a test can
 * tell what was written. Most of the edge cases concern the end of the range, which may be moved
 * back by the plan's rule or by refusals from the server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/clock.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/timestamps.h"
#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/plugin/rest/bar_download/bar_pages.h"
#include "tests/support/fake_host.h"

namespace kavory {
namespace {

using testing::HttpCall;
using testing::HttpReply;
using testing::queryValue;

constexpr std::int32_t kMinute = 60;
constexpr std::int32_t k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
// This reply makes the download retry with an earlier end instead of reporting a failure.
const std::string kTooLate = R"({"code":40010001,"message":"end is too late for subscription"})";

// The host counts days as a double, with the time of day as the fraction. Second 0 becomes 25569,
// and k2024 becomes 19723 + 25569 = 45292.
double hostDate(std::int64_t seconds) { return seconds / 86400.0 + 25569.0; }
std::int64_t nowSeconds() { return platform::wallClockMillis() / 1000; }

// One-minute bars newest first, the newest beginning at `newest`; bar i has the prices 10 + i
// and the volume given for it.
std::string minutePage(std::int64_t newest, const std::vector<std::int64_t>& volumes) {
  std::vector<testing::FixtureBar> bars;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const double p = 10.0 + static_cast<double>(i);
    // Bar 0 gets open 10.1, high 10.4, low 10 and close 10.2. The four differ, so swapped fields
    // would show up in the tick checks. With no volumes the page holds no bars.
    bars.push_back({newest - static_cast<std::int64_t>(i) * kMinute, p + 0.1, p + 0.4, p, p + 0.2, volumes[i]});
  }
  return testing::pageJson(bars);
}

class BrokerHistoryTest : public testing::HostDirTest {
 protected:
  // Builds what a login would leave in the context, without logging in. The settings are saved
  // before they are changed, and the host is installed before the client is opened.
  void SetUp() override {
    HostDirTest::SetUp();
    saved_ = settings();
    settings().dataUrl = "https://data.test";
    settings().paidDataPlan = true;
    settings().adjustment = 3;
    host_.install();
    ClientSetup setup;
    // The process id keeps test processes that run side by side from sharing one counter.
    setup.orderCounterName = "KavoryOrderCounterTest" + std::to_string(::getpid());
    Status failure;
    context().client = KavoryClient::open(context().host, settings(), "key", "secret", true, std::move(setup), failure);
    // A fatal failure here skips the test body, and it also keeps the next line from dereferencing
    // a null client.
    ASSERT_TRUE(context().client) << failure.message;
    context().dataClient = std::make_unique<KavoryDataClient>(*context().client);
    for (T6& t : ticks_) t = untouched();
  }
  // Releases in the reverse order of SetUp. The data client was built on a reference to the
  // trading client, so it has to go first. The check on transferProblems() applies to each test
  // that uses this fixture.
  void TearDown() override {
    context().dataClient.reset();
    context().client.reset();
    pluginLog().setLevel(OFF);
    pluginLog().close();
    settings() = saved_;
    EXPECT_EQ(host_.transferProblems(), "");
    HostDirTest::TearDown();
  }

  // No test price, volume or date is -1, so the value marks a tick nobody wrote to.
  static T6 untouched() { return T6{-1, -1, -1, -1, -1, -1, -1}; }
  static bool isUntouched(const T6& t) { return t.time == -1 && t.open == -1 && t.volume == -1; }

  // Writes into ticks_, which has room for 8, so count must not exceed that. The cast is needed
  // because the interface takes a non-const char*.
  int history(double start, double end, int minutes, int count, const char* asset = "AAPL") {
    return BrokerHistory2(const_cast<char*>(asset), start, end, minutes, count, ticks_.data());
  }
  std::vector<HttpCall> pageCalls() const { return host_.callsTo("/bars"); }
  // Counts calls from 0 and throws if there were fewer, which fails the test.
  std::string requestedEnd(std::size_t call = 0) const { return queryValue(pageCalls().at(call).url, "end"); }

  // Closes the log before reading its files back, so tests call this after their last download.
  std::vector<std::string> logLines() const {
    std::vector<std::string> all;
    pluginLog().close();
    for (const auto& f : logFiles())
      for (auto& line : lines(f)) all.push_back(line);
    return all;
  }
  static bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  testing::FakeHost host_;
  PluginSettings saved_;
  std::vector<T6> ticks_ = std::vector<T6>(8);
};

TEST_F(BrokerHistoryTest, AsksForNothingWithoutLoginOrWithoutRoomForTicks) {
  struct Case {
    const char* what;
    bool loggedIn;
    const char* asset;
    bool ticks;
    int count;
  };
  for (const Case& c : {Case{"no login", false, "AAPL", true, 5}, Case{"no asset", true, nullptr, true, 5},
                        Case{"no ticks", true, "AAPL", false, 5}, Case{"no room", true, "AAPL", true, 0},
                        Case{"negative room", true, "AAPL", true, -3}}) {
    std::unique_ptr<KavoryDataClient> keptData;
    std::unique_ptr<KavoryClient> keptClient;
    // Taking both clients out of the context stands for having no login. Moving a unique_ptr
    // leaves the object at its address, so the data client's reference still holds once both are
    // put back.
    if (!c.loggedIn) {
      keptData = std::move(context().dataClient);
      keptClient = std::move(context().client);
    }
    // Called directly because history() cannot pass a null tick array.
    const int n = BrokerHistory2(const_cast<char*>(c.asset), hostDate(k2024), hostDate(k2024 + 86400), 1, c.count,
                                 c.ticks ? ticks_.data() : nullptr);
    EXPECT_EQ(n, 0) << c.what;
    EXPECT_TRUE(host_.calls().empty()) << c.what;
    EXPECT_TRUE(host_.messages().empty()) << c.what;
    if (!c.loggedIn) {
      context().client = std::move(keptClient);
      context().dataClient = std::move(keptData);
    }
  }
}

TEST_F(BrokerHistoryTest, TickDataIsRefusedWithAMessage) {
  // Zero minutes per bar means tick data.
  EXPECT_EQ(history(hostDate(k2024), hostDate(k2024 + 86400), 0, 5), 0);
  EXPECT_EQ(host_.messages(), std::vector<std::string>{"Tick data download is not supported by Kavory."});
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(BrokerHistoryTest, WritesTheNewestBarsFirstAsTheHostReadsThem) {
  const std::int32_t end = k2024 + 10 * kMinute;
  // Four bars are offered while only two are asked for, so the cut is tested as well. The newest
  // begins at 00:09.
  host_.reply("GET", "/bars", minutePage(end - kMinute, {100, 3'000'000'000, 7, 8}));
  ASSERT_EQ(history(hostDate(k2024), hostDate(end), 1, 2), 2);

  EXPECT_EQ(queryValue(pageCalls()[0].url, "start"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(requestedEnd(), "2024-01-01T00:10:00Z");  // the paid plan leaves the end alone
  EXPECT_EQ(queryValue(pageCalls()[0].url, "timeframe"), "1Min");

  // Each tick is stamped with its bar's close: the bar that began at 00:09 closes at 00:10.
  EXPECT_DOUBLE_EQ(ticks_[0].time, hostDate(end));
  EXPECT_DOUBLE_EQ(ticks_[1].time, hostDate(end - kMinute));
  EXPECT_FLOAT_EQ(ticks_[0].open, 10.1f);
  EXPECT_FLOAT_EQ(ticks_[0].high, 10.4f);
  EXPECT_FLOAT_EQ(ticks_[0].low, 10.0f);
  EXPECT_FLOAT_EQ(ticks_[0].close, 10.2f);
  EXPECT_FLOAT_EQ(ticks_[0].volume, 100.0f);
  EXPECT_FLOAT_EQ(ticks_[1].volume, 3e9f);  // volumes above 2^31 are read unsigned
  EXPECT_FLOAT_EQ(ticks_[0].value, -1.0f);  // not ours to write
  EXPECT_TRUE(isUntouched(ticks_[2]));      // never more than asked for
  EXPECT_TRUE(host_.messages().empty());
}

// Times past 2038 travel from the brokerage's text through the bar to the host's date unchanged.
TEST_F(BrokerHistoryTest, BarsPast2038ReachTheHostAtTheirTime) {
  // Needs 64 bits: 2208988800 is above 2147483647, the largest 32-bit signed value.
  constexpr std::int64_t k2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
  const std::int64_t end = k2040 + 10 * kMinute;
  host_.reply("GET", "/bars", minutePage(end - kMinute, {100, 200}));
  ASSERT_EQ(history(hostDate(k2040), hostDate(end), 1, 2), 2);

  EXPECT_EQ(queryValue(pageCalls()[0].url, "start"), "2040-01-01T00:00:00Z");
  EXPECT_EQ(requestedEnd(), "2040-01-01T00:10:00Z");
  EXPECT_DOUBLE_EQ(ticks_[0].time, hostDate(end));
  EXPECT_DOUBLE_EQ(ticks_[1].time, hostDate(end - kMinute));
  EXPECT_FLOAT_EQ(ticks_[0].volume, 100.0f);
}

TEST_F(BrokerHistoryTest, BasicPlanEndsFifteenAndAHalfMinutesBeforeNow) {
  settings().paidDataPlan = false;
  pluginLog().setLevel(DEBUG);
  pluginLog().setTypeMask(0xFF);
  host_.reply("GET", "/bars", minutePage(k2024, {}));

  // The download reads the clock at some moment between these two readings, so the end it asks for
  // must lie between them, each less 930 seconds.
  const std::int64_t before = nowSeconds();
  history(hostDate(k2024), hostDate(before), 5, 5);
  const std::int64_t after = nowSeconds();
  const std::int64_t end = parseTime(requestedEnd());
  EXPECT_GE(end, before - 930);
  EXPECT_LE(end, after - 930);
  const auto lines = logLines();
  EXPECT_TRUE(anyContains(lines, "| INFO | Kavory Basic Plan. Adjust end to " + std::to_string(end)));
  EXPECT_TRUE(anyContains(lines, "| DEBUG | BrokerHistory AAPL start: " + std::to_string(k2024) + " end: "));
}

TEST_F(BrokerHistoryTest, EndRuleLeavesOlderEndsAndThePaidPlanAlone) {
  pluginLog().setLevel(DEBUG);
  pluginLog().setTypeMask(0xFF);
  host_.reply("GET", "/bars", minutePage(k2024, {}));
  struct Case {
    bool paid;
    std::int64_t beforeNow;  // how long before now the host's end lies
    bool moved;
  };
  // Without the paid plan an end 901 s old stays as it is, while one 900 s old is moved to 930 s
  // before now. A negative beforeNow puts the end in the future, here by ten minutes.
  for (const Case& c : {Case{false, 901, false}, Case{false, 900, true}, Case{false, -600, true}, Case{true, 0, false},
                        Case{true, -600, false}}) {
    // requestedEnd() reads the first recorded call, so calls from the previous case must be gone.
    host_.clearCalls();
    settings().paidDataPlan = c.paid;
    const std::int64_t before = nowSeconds();
    const std::int64_t end = before - c.beforeNow;
    history(hostDate(k2024), hostDate(end), 1, 5);
    const std::int64_t asked = parseTime(requestedEnd());
    SCOPED_TRACE(::testing::Message() << "paid " << c.paid << ", end " << c.beforeNow << " s before now");
    // One second later the same end would be 901 s old and rightly left alone. The download has
    // already run by now, so skipping the checks does not disturb the count of log lines below.
    if (c.beforeNow == 900 && nowSeconds() != before) continue;  // the second turned: the case proves nothing
    if (c.moved)
      EXPECT_LE(asked, nowSeconds() - 930);
    else
      EXPECT_EQ(asked, end);
  }
  // Only the three calls on the basic plan wrote its first line.
  const std::string basicPlanLine = "BrokerHistory AAPL start: " + std::to_string(k2024) + " end: ";
  int basicLines = 0;
  for (const auto& line : logLines()) basicLines += line.find(basicPlanLine) != std::string::npos;
  EXPECT_EQ(basicLines, 3);
}

TEST_F(BrokerHistoryTest, AnEndRefusedAsTooLateMovesBackAMinuteAtATime) {
  // The first retry drops the seconds and goes back one more minute, from 12:34:56 to 12:33:00;
  // after that each step is a full minute. The bar from 12:31 closes exactly at the accepted end,
  // 12:32, and the empty page that follows ends the download.
  const std::int32_t end = k2024 + 12 * 3600 + 34 * 60 + 56;  // 12:34:56
  host_.on("GET", "/bars",
           std::vector<HttpReply>{
               {kTooLate}, {kTooLate}, {minutePage(k2024 + 12 * 3600 + 31 * 60, {5})}, {minutePage(k2024, {})}});
  EXPECT_EQ(history(hostDate(k2024), hostDate(end), 1, 5), 1);
  ASSERT_EQ(pageCalls().size(), 4u);  // the accepted end, and the page before it
  EXPECT_EQ(requestedEnd(0), "2024-01-01T12:34:56Z");
  EXPECT_EQ(requestedEnd(1), "2024-01-01T12:33:00Z");
  EXPECT_EQ(requestedEnd(2), "2024-01-01T12:32:00Z");
  EXPECT_TRUE(host_.messages().empty());  // the user never sees the refusal
}

TEST_F(BrokerHistoryTest, RefusalsAsTooLateStopOnceNothingIsLeftToAskFor) {
  host_.reply("GET", "/bars", kTooLate);
  // The range is 00:00:00 to 00:02:30. An end equal to the start is still tried, but the next step
  // would fall before the start, so the retries stop with 0 bars.
  EXPECT_EQ(history(hostDate(k2024), hostDate(k2024 + 150), 1, 5), 0);
  EXPECT_EQ(pageCalls().size(), 3u);  // 00:02:30, 00:01:00, 00:00:00
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(BrokerHistoryTest, OtherFailuresAreShownAndWriteNothing) {
  struct Case {
    int minutes;
    std::string reply;
    std::vector<std::string> shown;
  };
  for (const Case& c :
       {Case{90, minutePage(k2024, {1}), {"Invalid timeframe90"}},
        Case{1, R"({"code":42210000,"message":"invalid symbol"})", {"Failed to get bars.invalid symbol"}}}) {
    // Both rules and messages are cleared, so each case sees only its own reply and its own text.
    host_.clearRules();
    host_.clearMessages();
    host_.reply("GET", "/bars", c.reply);
    EXPECT_EQ(history(hostDate(k2024), hostDate(k2024 + 86400), c.minutes, 5), 0);
    EXPECT_EQ(host_.messages(), c.shown);
    EXPECT_TRUE(isUntouched(ticks_[0]));
  }
}

TEST_F(BrokerHistoryTest, HostDatesOfWholeSecondsAskForThoseSeconds) {
  // Turning such a date back into seconds lands a hair below the second about one time in three.
  std::vector<std::int64_t> awkward;
  // Doubles near 45292 lie about 0.6 microseconds apart when measured in seconds, so a date can
  // come back as slightly less than s, and plain truncation would then give s - 1. The loop
  // gathers the first four such seconds, which a download that merely truncated would get wrong.
  for (std::int64_t s = k2024; awkward.size() < 4; ++s)
    if (std::trunc((hostDate(s) - 25569.0) * 86400.0) != static_cast<double>(s)) awkward.push_back(s);
  host_.reply("GET", "/bars", minutePage(k2024, {}));
  for (const std::int64_t s : awkward) {
    host_.clearCalls();
    history(hostDate(s), hostDate(s + 3600), 1, 5);
    EXPECT_EQ(queryValue(pageCalls().at(0).url, "start"), formatTime(s));
    EXPECT_EQ(requestedEnd(), formatTime(s + 3600));
  }
  // Dates before 1970 are negative seconds; a fraction of a second is cut toward zero.
  host_.clearCalls();
  // The start is -86400 + 0.7 = -86399.3 seconds. Cut toward zero it is -86399, one second past
  // midnight; rounding down would have given midnight itself.
  history(hostDate(-86400) + 0.7 / 86400.0, hostDate(-3600), 1, 5);
  EXPECT_EQ(queryValue(pageCalls().at(0).url, "start"), "1969-12-31T00:00:01Z");
  EXPECT_EQ(requestedEnd(), "1969-12-31T23:00:00Z");
}

}  // namespace
}  // namespace kavory
