// BrokerHistory2: fills the host's tick records with bars of one asset, newest first.
//
// On the basic data plan the brokerage serves nothing that ended in the last 15 minutes: the end
// is moved back before asking, and an end the brokerage still refuses as too late is moved back
// a minute at a time until it is accepted or refused for another reason.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/host_date.h"
#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/bar_download.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/timestamps.h"

namespace kavory {
namespace {

// The basic plan's bars end this long before now at the latest; asking for a later end is
// refused, and the margin keeps a request that takes a while from crossing the line.
constexpr std::int64_t kBasicPlanDelay = 900;
constexpr std::int64_t kBasicPlanEndBeforeNow = 930;

constexpr char kTickDataUnsupported[] = "Tick data download is not supported by Kavory.";

// Whole seconds since 1970 of a host date. The host makes its dates from whole seconds as
// s / 86400 + 25569, and turning such a date back gives s a hair below s about one time in
// three; those are taken as the second they stand for. A real fraction is cut toward zero.
// Dates outside the years a time text can hold are taken as the nearer end of them.
std::int64_t hostDateToSeconds(double date) {
  const double seconds = unixSecondsOf(date);
  if (std::isnan(seconds)) return 0;
  const double nearest = std::round(seconds);
  const double whole = std::fabs(seconds - nearest) < 1e-3 ? nearest : std::trunc(seconds);
  constexpr double kLowest = kEarliestTime;
  constexpr double kHighest = kLatestTime;
  return static_cast<std::int64_t>(std::fmin(std::fmax(whole, kLowest), kHighest));
}

void writeTick(const Bar& bar, T6& tick) {
  tick.time = hostDateOf(bar.time);
  tick.high = static_cast<float>(bar.h);
  tick.low = static_cast<float>(bar.l);
  tick.open = static_cast<float>(bar.o);
  tick.close = static_cast<float>(bar.c);
  tick.volume = static_cast<float>(static_cast<std::uint32_t>(bar.v));  // volumes above 2^31 are sent too
}

bool endTooLate(const Response<std::vector<Bar>>& bars) {
  return bars.code == kEndTooLateCode && bars.message == kEndTooLateMessage;
}

int downloadHistory(const char* asset, double startDate, double endDate, int tickMinutes, int tickCount, T6* ticks) {
  PluginContext& ctx = context();
  if (!ctx.client || !ctx.dataClient || !asset || !ticks || tickCount <= 0) return 0;
  if (tickMinutes == 0) {
    showError(kTickDataUnsupported);
    return 0;
  }

  const std::int64_t start = hostDateToSeconds(startDate);
  std::int64_t end = hostDateToSeconds(endDate);

  if (!settings().paidDataPlan) {
    log(DEBUG, logtype::kAll, "BrokerHistory %s start: %lld end: %lld nTickMinutes: %d nTicks: %d\n", asset,
        static_cast<long long>(start), static_cast<long long>(end), tickMinutes, tickCount);
    const std::int64_t now = platform::wallClockMillis() / 1000;
    if (now - end <= kBasicPlanDelay) {
      end = now - kBasicPlanEndBeforeNow;
      log(INFO, logtype::kAll, "Kavory Basic Plan. Adjust end to %lld\n", static_cast<long long>(end));
    }
  }

  const std::string symbol = asset;
  for (;;) {
    log(DEBUG, logtype::kAll, "BrokerHistory %s start: %s(%lld) end: %s(%lld) nTickMinutes: %d nTicks: %d\n", asset,
        formatTime(start).c_str(), static_cast<long long>(start), formatTime(end).c_str(), static_cast<long long>(end),
        tickMinutes, tickCount);
    Response<std::vector<Bar>> bars = ctx.dataClient->getBars(symbol, start, end, tickMinutes, tickCount);
    if (bars.succeeded()) {
      const std::size_t written = std::min<std::size_t>(bars.value.size(), static_cast<std::size_t>(tickCount));
      for (std::size_t i = 0; i < written; ++i) writeTick(bars.value[i], ticks[i]);
      return static_cast<int>(written);
    }
    if (!endTooLate(bars)) {
      showError(bars.message);
      return 0;
    }
    // Back to the start of the end's minute, and one minute further.
    const std::int64_t earlier = end / 60 * 60 - 60;
    if (earlier < start) return 0;  // nothing the brokerage would serve is left
    end = earlier;
  }
}

}  // namespace
}  // namespace kavory

extern "C" int BrokerHistory2(char* asset, double start, double end, int tickMinutes, int nTicks, T6* ticks) {
  return kavory::guarded(0, [&] { return kavory::downloadHistory(asset, start, end, tickMinutes, nTicks, ticks); });
}
