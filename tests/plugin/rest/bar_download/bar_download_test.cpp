#include "plugin/rest/bar_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/timestamps.h"
#include "tests/plugin/rest/bar_download/bar_pages.h"
#include "tests/plugin/rest/rest_fixture.h"

namespace kavory {
namespace {

using testing::FixtureBar;
using testing::HttpCall;
using testing::HttpReply;
using testing::pageJson;
using testing::queryValue;
using testing::series;

constexpr std::int32_t kMinute = 60;
constexpr std::int32_t kDay = 86400;
// 2024-01-08 00:00:00 UTC, a Monday; its day number since 1970 (19730) is even.
constexpr std::int32_t kMonday = 1704672000;
// Day bars begin at the exchange's midnight, 05:00 UTC in winter.
constexpr std::int32_t kExchangeMidnight = 5 * 3600;

class BarDownloadTest : public testing::RestTest {
 protected:
  Response<std::vector<Bar>> download(std::int64_t start, std::int64_t end, std::int32_t minutes, std::int32_t count,
                                      const std::string& symbol = "AAPL") {
    return getBars({testing::kData, header_, nullptr, context().host, settings().adjustment}, symbol, start, end,
                   minutes, count);
  }
  std::vector<HttpCall> pageCalls() const { return host_.callsTo("/bars"); }

  // A brokerage that answers each page with the bars (newest first) that begin by its end.
  void serve(std::vector<FixtureBar> newestFirst) {
    host_.onCall("GET", "/bars", [bars = std::move(newestFirst)](const HttpCall& call) {
      const std::int64_t end = parseTime(queryValue(call.url, "end"));
      std::vector<FixtureBar> page;
      for (const FixtureBar& b : bars)
        if (b.start <= end && page.size() < static_cast<std::size_t>(kBarPageLimit)) page.push_back(b);
      return HttpReply{pageJson(page)};
    });
  }

  const std::string header_ = "Content-Type:application/json\nKVRY-API-KEY-ID:k\nKVRY-API-SECRET-KEY:s";
};

TEST(BarTimeframe, ChoosesTheBrokerageTimeframeAndHowManyBarsMakeOne) {
  struct Case {
    std::int32_t minutes;
    const char* text;
    std::int32_t factor;
  };
  for (const Case& c : std::vector<Case>{{1, "1Min", 1},
                                         {5, "5Min", 1},
                                         {59, "59Min", 1},
                                         {60, "1Hour", 1},
                                         {120, "2Hour", 1},
                                         {1380, "23Hour", 1},
                                         {1440, "1Day", 1},
                                         {2880, "1Day", 2},
                                         {3 * 1440, "1Day", 3},
                                         {10080, "1Week", 1},
                                         {2 * 10080, "1Week", 2},
                                         {4 * 1440 * 7 + 1440, "1Day", 29}}) {
    const auto tf = chooseTimeframe(c.minutes);
    ASSERT_TRUE(tf) << c.minutes;
    EXPECT_EQ(tf->text, c.text) << c.minutes;
    EXPECT_EQ(tf->factor, c.factor) << c.minutes;
  }
  for (const std::int32_t refused : {90, 61, 1439, 1500, 0, -5}) EXPECT_FALSE(chooseTimeframe(refused)) << refused;
}

TEST_F(BarDownloadTest, APeriodNoTimeframeServesIsRefusedWithoutARequest) {
  const auto r = download(0, kMonday, 90, 10);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Invalid timeframe90");
  EXPECT_TRUE(r.value.empty());
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(BarDownloadTest, PageUrlCarriesEveryQueryMemberAndTheAdjustmentSetting) {
  const std::vector<std::pair<std::uint8_t, std::string>> adjustments{
      {0, "raw"}, {1, "split"}, {2, "devidend"}, {3, "all"}, {9, "all"}};
  for (const auto& [setting, text] : adjustments) {
    host_.clearCalls();
    settings().adjustment = setting;
    host_.reply("GET", "/bars", pageJson({}));
    download(kMonday - kDay, kMonday, 5, 10);
    ASSERT_EQ(pageCalls().size(), 1u);
    EXPECT_EQ(pageCalls()[0].url,
              "https://data.test/v2/stocks/AAPL/bars?start=2024-01-07T00:00:00Z&end=2024-01-08T00:00:00Z"
              "&limit=10000&timeframe=5Min&sort=desc&adjustment=" +
                  text);
    EXPECT_EQ(pageCalls()[0].header, header_);
  }
}

TEST_F(BarDownloadTest, SymbolAndPageTokenCannotAddQueryMembers) {
  host_.on("GET", "/bars", std::vector<HttpReply>{{pageJson(series(kMonday - 60, 60, 3), "a+b/c&d=")}, {pageJson({})}});
  download(kMonday - kDay, kMonday, 1, 100, "BRK/B?x=1");
  ASSERT_EQ(pageCalls().size(), 2u);
  EXPECT_EQ(pageCalls()[0].url.find("https://data.test/v2/stocks/BRK%2FB%3Fx%3D1/bars?start="), 0u);
  EXPECT_EQ(queryValue(pageCalls()[1].url, "page_token"), "a%2Bb%2Fc%26d%3D");
}

TEST_F(BarDownloadTest, EachBarIsStampedWithItsCloseAndTheNewestAreKept) {
  // Five one-minute bars; the newest closes after end and is still forming.
  const std::int32_t end = kMonday + 10 * kMinute + 30;
  host_.reply("GET", "/bars", pageJson(series(kMonday + 10 * kMinute, kMinute, 5)));
  const auto r = download(kMonday, end, 1, 3);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].time, kMonday + 10 * kMinute);  // the bar that began at 00:09
  EXPECT_EQ(r.value[1].time, kMonday + 9 * kMinute);
  EXPECT_EQ(r.value[2].time, kMonday + 8 * kMinute);
  EXPECT_EQ(r.value[0].t, "2024-01-08T00:09:00Z");  // the start as sent stays
  EXPECT_DOUBLE_EQ(r.value[0].c, 104.25);
  EXPECT_EQ(pageCalls().size(), 1u);  // three bars were wanted and found: nothing more is asked
}

TEST_F(BarDownloadTest, ABarBeforeStartEndsTheDownload) {
  host_.reply("GET", "/bars", pageJson(series(kMonday + 4 * kMinute, kMinute, 5), "more"));
  const auto r = download(kMonday + 2 * kMinute, kMonday + kDay, 1, 100);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.size(), 3u);  // 00:04, 00:03, 00:02
  EXPECT_EQ(pageCalls().size(), 1u);
}

TEST_F(BarDownloadTest, PagesWalkBackFromJustBeforeTheOldestBar) {
  // A full page: its token adds nothing to the moved end. A short page with a token: both go.
  const std::int32_t newest = kMonday + 20000 * kMinute;
  const auto full = series(newest, kMinute, kBarPageLimit);
  const std::int32_t oldestOfFull = full.back().start;
  const auto shortPage = series(oldestOfFull - kMinute, kMinute, 5);
  host_.on("GET", "/bars",
           std::vector<HttpReply>{{pageJson(full, "tokenA")}, {pageJson(shortPage, "tokenB")}, {pageJson({})}});
  const auto r = download(kMonday, newest + kMinute, 1, 20000);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.value.size(), static_cast<std::size_t>(kBarPageLimit + 5));
  const auto calls = pageCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(queryValue(calls[0].url, "end"), formatTime(newest + kMinute));
  EXPECT_EQ(queryValue(calls[0].url, "page_token"), "");
  EXPECT_EQ(queryValue(calls[1].url, "end"), formatTime(oldestOfFull - 30));
  EXPECT_EQ(queryValue(calls[1].url, "page_token"), "");
  EXPECT_EQ(queryValue(calls[2].url, "end"), formatTime(shortPage.back().start - 30));
  EXPECT_EQ(queryValue(calls[2].url, "page_token"), "tokenB");
  EXPECT_EQ(queryValue(calls[2].url, "start"), formatTime(kMonday));
  // Newest first across pages, no bar twice.
  for (std::size_t i = 1; i < r.value.size(); ++i) ASSERT_EQ(r.value[i - 1].time - r.value[i].time, kMinute) << i;
}

TEST_F(BarDownloadTest, ABrokerageThatIgnoresTheEndDoesNotKeepTheDownloadAsking) {
  host_.reply("GET", "/bars", pageJson(series(kMonday + 10 * kMinute, kMinute, 5), "again"));
  const auto r = download(kMonday, kMonday + kDay, 1, 100);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.value.size(), 5u);
  EXPECT_EQ(pageCalls().size(), 2u);  // the second page reached no further back
}

TEST_F(BarDownloadTest, NoBarsIsAnEmptySuccess) {
  host_.reply("GET", "/bars", pageJson({}));
  const auto r = download(kMonday, kMonday + kDay, 1, 100);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "OK");
  EXPECT_TRUE(r.value.empty());
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(BarDownloadTest, EndBeforeStartAsksForNothing) {
  const auto r = download(kMonday, kMonday - 1, 1, 100);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(BarDownloadTest, PageFailuresKeepTheBarsCollectedBefore) {
  const auto firstPage = series(kMonday + 100 * kMinute, kMinute, 5);
  struct Case {
    HttpReply failure;
    std::int32_t code;
    std::string message;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases{
      {{R"({"code":40010001,"message":"end is too late for subscription"})"},
       40010001,
       "end is too late for subscription",
       {}},
      {{R"({"code":42210000,"message":"invalid symbol"})"}, 0, "OK", {"Failed to get bars.invalid symbol"}},
      {{"", -3}, 0, "OK", {"Failed to get bars.Website did not response"}},
      // The same code with another text is an ordinary failure.
      {{R"({"code":40010001,"message":"end is too late"})"}, 0, "OK", {"Failed to get bars.end is too late"}},
  };
  for (const Case& c : cases) {
    host_.clearRules();
    host_.clearMessages();
    host_.on("GET", "/bars", std::vector<HttpReply>{{pageJson(firstPage, "t")}, c.failure});
    const auto r = download(kMonday, kMonday + kDay, 1, 100);
    EXPECT_EQ(r.code, c.code) << c.failure.text;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.value.size(), 5u);
    EXPECT_EQ(host_.messages(), c.shown);
  }
}

TEST_F(BarDownloadTest, TheHostCanStopTheDownloadAfterAPage) {
  host_.on("GET", "/bars", HttpReply{pageJson(series(kMonday + 100 * kMinute, kMinute, 5), "t"), 0, false, 0});
  host_.abortProgressOnCall(1);
  const auto r = download(kMonday, kMonday + kDay, 1, 100);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.value.empty());  // the page arrived but the host asked to stop before it was used
  EXPECT_EQ(pageCalls().size(), 1u);
}

// Two-day host bars from day bars. Host bars pair days 19730+2k and 19731+2k since 1970:
// (Mon 8, Tue 9), (Wed 10, Thu 11), (Fri 12, Sat 13), (Sun 14, Mon 15), (Tue 16, Wed 17).
std::vector<FixtureBar> weekdayBars() {
  std::vector<FixtureBar> bars;
  for (int day : {9, 8, 7, 4, 3, 2, 1, 0}) {  // Wed 17 back to Mon 8, no weekend
    const double p = 100.0 + day;
    bars.push_back({kMonday + day * kDay + kExchangeMidnight, p, p + 2, p - 2, p + 1, 1000 + day});
  }
  return bars;
}

TEST_F(BarDownloadTest, DayBarsJoinIntoHostBarsOfTheirPeriod) {
  serve(weekdayBars());
  const std::int32_t end = kMonday + 9 * kDay + 12 * 3600;  // Wed 17 noon: (Tue 16, Wed 17) is forming
  const auto r = download(kMonday, end, 2880, 100);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.value.size(), 4u);

  // (Sun 14, Mon 15): only Monday traded; it closes with the period, when Tuesday's bar would begin.
  EXPECT_EQ(r.value[0].time, kMonday + 8 * kDay + kExchangeMidnight);
  EXPECT_EQ(r.value[0].t, formatTime(kMonday + 7 * kDay + kExchangeMidnight));
  EXPECT_EQ(r.value[0].v, 1007);
  // (Fri 12, Sat 13): Friday alone.
  EXPECT_EQ(r.value[1].time, kMonday + 6 * kDay + kExchangeMidnight);
  EXPECT_EQ(r.value[1].v, 1004);
  // (Wed 10, Thu 11): opens with Wednesday, closes with Thursday, spans both.
  const Bar& joined = r.value[2];
  EXPECT_EQ(joined.time, kMonday + 4 * kDay + kExchangeMidnight);
  EXPECT_EQ(joined.t, formatTime(kMonday + 2 * kDay + kExchangeMidnight));
  EXPECT_DOUBLE_EQ(joined.o, 102);
  EXPECT_DOUBLE_EQ(joined.c, 104);
  EXPECT_DOUBLE_EQ(joined.h, 105);
  EXPECT_DOUBLE_EQ(joined.l, 100);
  EXPECT_EQ(joined.v, 1002 + 1003);
  // (Mon 8, Tue 9).
  EXPECT_EQ(r.value[3].time, kMonday + 2 * kDay + kExchangeMidnight);
  EXPECT_EQ(r.value[3].v, 1000 + 1001);
}

TEST_F(BarDownloadTest, AHostBarClosingExactlyAtEndIsWhole) {
  serve(weekdayBars());
  const std::int32_t end = kMonday + 4 * kDay + kExchangeMidnight;  // Fri 12 05:00, when (Wed, Thu) closes
  const auto r = download(kMonday, end, 2880, 1);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].time, end);
  EXPECT_DOUBLE_EQ(r.value[0].o, 102);
  EXPECT_DOUBLE_EQ(r.value[0].c, 104);
  EXPECT_EQ(r.value[0].v, 1002 + 1003);
}

TEST_F(BarDownloadTest, AHostBarCutByStartIsLeftOut) {
  serve(weekdayBars());
  const auto r = download(kMonday + kDay, kMonday + 20 * kDay, 2880, 100);  // from Tue 9
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.value.size(), 4u);  // (Mon 8, Tue 9) is missing its Monday
  EXPECT_EQ(r.value.back().time, kMonday + 4 * kDay + kExchangeMidnight);
}

TEST_F(BarDownloadTest, TheOldestHostBarIsKeptWhenOnlyADayWithoutTradingIsMissing) {
  serve(weekdayBars());
  // From Sun 14: (Sun 14, Mon 15) lies wholly in the range, but only Monday traded, so no bar of
  // its own ever completed it.
  const auto r = download(kMonday + 6 * kDay, kMonday + 9 * kDay + 12 * 3600, 2880, 100);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].time, kMonday + 8 * kDay + kExchangeMidnight);
  EXPECT_EQ(r.value[0].v, 1007);
}

TEST_F(BarDownloadTest, JoinedVolumesDoNotWrap) {
  const std::int64_t huge = 3'000'000'000;  // the host reads volumes as unsigned
  serve({{kMonday + kDay + kExchangeMidnight, 1, 1, 1, 1, huge}, {kMonday + kExchangeMidnight, 1, 1, 1, 1, huge}});
  const auto r = download(kMonday, kMonday + 3 * kDay, 2880, 10);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.value[0].v), 4294967295u);
}

TEST_F(BarDownloadTest, WeekBarsJoinIntoTwoWeekHostBars) {
  // Week bars begin on Mondays; weeks 2818 and 2819 since 1970 make one two-week bar.
  const std::int32_t week = 7 * kDay;
  serve({{kMonday + 2 * week + kExchangeMidnight, 3, 4, 2, 3.5, 30},
         {kMonday + week + kExchangeMidnight, 2, 5, 1, 2.5, 20},
         {kMonday + kExchangeMidnight, 1, 3, 0.5, 1.5, 10}});
  const auto r = download(kMonday, kMonday + 3 * week, 2 * 10080, 10);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.value.size(), 1u);  // the third week's host bar is still forming
  EXPECT_EQ(r.value[0].time, kMonday + 2 * week + kExchangeMidnight);
  EXPECT_DOUBLE_EQ(r.value[0].o, 1);
  EXPECT_DOUBLE_EQ(r.value[0].c, 2.5);
  EXPECT_DOUBLE_EQ(r.value[0].h, 5);
  EXPECT_DOUBLE_EQ(r.value[0].l, 0.5);
  EXPECT_EQ(r.value[0].v, 30);
  EXPECT_NE(queryValue(pageCalls()[0].url, "timeframe").find("1Week"), std::string::npos);
}

// Pages no brokerage should send, and arguments at the ends of their range: the download ends,
// keeps to count and end, and (in the sanitizer builds) touches nothing it should not.
TEST_F(BarDownloadTest, MalformedPagesAndExtremeArgumentsEndCleanly) {
  const std::string oldestFirst = pageJson({{kMonday, 1, 1, 1, 1, 1}, {kMonday + kDay, 1, 1, 1, 1, 1}});
  const std::vector<std::string> pages{
      oldestFirst,
      R"({"bars":[{"t":"garbage","o":"x","h":[],"l":{},"c":null,"v":-5},3,"s",null,{}],"next_page_token":7})",
      R"({"bars":[{"t":"2024-01-08T00:00:00Z","v":99999999999999},{"t":"2024-01-08T00:00:00Z"}]})",
      R"({"bars":{"t":"2024-01-08T00:00:00Z"},"next_page_token":"t"})",
      R"({"next_page_token":"","bars":[]})",
      R"([])",
      R"({"bars":[)",
  };
  struct Args {
    std::int32_t start, end, minutes, count;
  };
  const std::vector<Args> args{
      {INT32_MIN, INT32_MAX, 1, 5},
      {INT32_MIN, INT32_MAX, 1440 * 1491308, 5},  // the longest period of whole days
      {INT32_MIN, INT32_MAX, 10080, INT32_MAX},   // a count no download reaches
      {kMonday, kMonday + 20 * kDay, 2880, 3},
      {kMonday, kMonday + 20 * kDay, 59, 0},
  };
  for (const std::string& page : pages) {
    for (const Args& a : args) {
      host_.clearRules();
      host_.reply("GET", "/bars", page);
      const auto r = download(a.start, a.end, a.minutes, a.count);
      SCOPED_TRACE(::testing::Message() << page << " minutes " << a.minutes);
      EXPECT_LE(r.value.size(), static_cast<std::size_t>(a.count));
      for (const Bar& bar : r.value) EXPECT_LE(bar.time, a.end);
      EXPECT_LE(pageCalls().size(), 3u);
      host_.clearCalls();
    }
  }
}

}  // namespace
}  // namespace kavory
