#include "plugin/rest/bar_download.h"

#include <algorithm>
#include <array>
#include <limits>

#include "plugin/log/plugin_log.h"
#include "plugin/rest/request.h"
#include "plugin/rest/timestamps.h"
#include "plugin/rest/url_encoding.h"

namespace kavory {
namespace {

// Host periods above an hour that no hour count serves are made of these, tried longest first.
struct JoinableTimeframe {
  std::int32_t minutes;
  const char* text;
};
constexpr std::array<JoinableTimeframe, 2> kJoinable{{{10080, "1Week"}, {1440, "1Day"}}};

constexpr std::array<std::string_view, 4> kAdjustments{"raw", "split", "devidend", "all"};

// A page moves the end to just before its oldest bar, so that the next page starts below it.
constexpr std::int64_t kEndBeforeOldestBar = 30;

// Reserving for a host's huge bar count would allocate far more than any download delivers.
constexpr std::size_t kMostReserved = 1 << 18;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The host reads the volume as an unsigned 32-bit number; a sum beyond it stays at its largest.
std::int32_t saturatedVolume(std::uint64_t volume) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::min(volume, kLargest)));
}

std::uint64_t unsignedVolume(std::int32_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

std::optional<Timeframe> chooseTimeframe(std::int32_t minutes) {
  if (minutes <= 0) return std::nullopt;  // a bar lasts some time
  if (minutes < 60) return Timeframe{std::to_string(minutes) + "Min", 1, minutes * 60};
  if (minutes < 1440 && minutes % 60 == 0) return Timeframe{std::to_string(minutes / 60) + "Hour", 1, minutes * 60};
  for (const JoinableTimeframe& row : kJoinable)
    if (minutes % row.minutes == 0) return Timeframe{row.text, minutes / row.minutes, row.minutes * 60};
  return std::nullopt;
}

std::string_view adjustmentText(std::uint8_t adjustment) {
  return adjustment < kAdjustments.size() ? kAdjustments[adjustment] : kAdjustments.back();
}

std::string barPageUrl(std::string_view endpoint, std::string_view symbol, std::string_view startText,
                       std::string_view endText, std::string_view timeframe, std::string_view adjustment,
                       std::string_view pageToken) {
  std::string url;
  url.reserve(endpoint.size() + symbol.size() + pageToken.size() + 160);
  url.append(endpoint).append("/v2/stocks/").append(percentEncode(symbol));
  url.append("/bars?start=").append(startText);
  url.append("&end=").append(endText);
  url.append("&limit=").append(std::to_string(kBarPageLimit));
  url.append("&timeframe=").append(timeframe);
  url.append("&sort=desc&adjustment=").append(adjustment);
  // The token comes from the brokerage; encoded, a '+' or '&' in it stays part of the token.
  if (!pageToken.empty()) url.append("&page_token=").append(percentEncode(pageToken));
  return url;
}

BarCollector::BarCollector(std::int64_t start, std::int64_t end, std::int32_t minutes, const Timeframe& timeframe,
                           std::int32_t count)
    : start_(start),
      end_(end),
      period_(std::int64_t{minutes} * 60),
      factor_(timeframe.factor),
      barSeconds_(timeframe.barSeconds),
      remaining_(std::max(count, 0)) {
  bars_.reserve(std::min<std::size_t>(static_cast<std::size_t>(remaining_), kMostReserved));
}

BarCollector::Outcome BarCollector::collect(std::vector<Bar>& page, std::int64_t pageEnd) {
  for (Bar& bar : page) {
    if (remaining_ == 0) return Outcome::Enough;
    if (bar.time < start_) return Outcome::ReachedStart;
    if (bar.time > pageEnd) continue;
    const Outcome outcome = factor_ == 1 ? collectSingle(bar) : collectJoined(bar);
    if (outcome != Outcome::NeedMore) return outcome;
  }
  return remaining_ == 0 ? Outcome::Enough : Outcome::NeedMore;
}

void BarCollector::reachedStart() {
  if (!open_ || remaining_ == 0 || aggregate_.time - period_ < start_) return;
  appendAggregate();
}

void BarCollector::appendAggregate() {
  aggregate_.v = saturatedVolume(aggregateVolume_);
  append(aggregate_);
  open_ = false;
}

void BarCollector::append(Bar& bar) {
  bars_.push_back(std::move(bar));
  --remaining_;
}

BarCollector::Outcome BarCollector::collectSingle(Bar& bar) {
  const std::int64_t close = bar.time + period_;
  if (close > end_) return Outcome::NeedMore;  // still forming at end
  bar.time = close;
  append(bar);
  return Outcome::NeedMore;
}

BarCollector::Outcome BarCollector::collectJoined(Bar& bar) {
  const std::int64_t barNumber = floorDiv(bar.time, barSeconds_);
  const std::int64_t index = floorDiv(barNumber, factor_);
  // Brokerage bars begin at their own time of day (the exchange's midnight, say); the host bar
  // closes when its last brokerage bar would.
  const std::int64_t phase = bar.time - barNumber * barSeconds_;
  const bool firstOfHostBar = barNumber - index * factor_ == 0;

  if (open_ && index != aggregateIndex_) {
    // The open host bar never met its first brokerage bar.
    log(WARNING, logtype::kBars, "Some data is missing, the data at %s belongs to different bar.\n", bar.t.c_str());
    appendAggregate();
    if (remaining_ == 0) return Outcome::Enough;
  }

  if (!open_) {
    if (index == skippedIndex_) return Outcome::NeedMore;
    const std::int64_t close = (index + 1) * period_ + phase;
    if (close > end_) {
      skippedIndex_ = index;  // still forming at end: none of its bars is wanted
      return Outcome::NeedMore;
    }
    aggregateVolume_ = unsignedVolume(bar.v);
    aggregate_ = std::move(bar);  // the page's bars are used up by the collection
    aggregate_.time = close;
    aggregateIndex_ = index;
    open_ = true;
  } else {
    aggregate_.h = std::max(aggregate_.h, bar.h);
    aggregate_.l = std::min(aggregate_.l, bar.l);
    aggregate_.o = bar.o;  // the oldest member opens the host bar; the newest one closed it
    aggregate_.t = std::move(bar.t);
    aggregateVolume_ += unsignedVolume(bar.v);
  }

  if (firstOfHostBar) {
    appendAggregate();
  }
  return Outcome::NeedMore;
}

Response<std::vector<Bar>> getBars(const BarSource& source, const std::string& symbol, std::int64_t start,
                                   std::int64_t end, std::int32_t minutes, std::int32_t count) {
  Response<std::vector<Bar>> result;
  const std::optional<Timeframe> timeframe = chooseTimeframe(minutes);
  if (!timeframe) {
    log(ERROR, logtype::kAll, "Invalid timeframe (%d)\n", minutes);
    result.setError(1, "Invalid timeframe" + std::to_string(minutes));
    return result;
  }

  BarCollector collector(start, end, minutes, *timeframe, count);
  const std::string startText = formatTime(start);
  const std::string_view adjustment = adjustmentText(source.adjustment);
  std::string token;
  std::int64_t pageEnd = end;

  bool reachedStart = false;  // every bar from start to end has been seen
  while (collector.remaining() > 0 && pageEnd >= start) {
    const std::string url =
        barPageUrl(source.endpoint, symbol, startText, formatTime(pageEnd), timeframe->text, adjustment, token);
    Response<BarPage> page;
    request(page, {url, source.header, nullptr, TRACE, logtype::kBars, source.throttler, source.host});
    if (!page.succeeded()) {
      if (page.code == kEndTooLateCode && page.message == kEndTooLateMessage) {
        log(ERROR, logtype::kAll, "%s(%d)\n", page.message.c_str(), page.code);
        result.setError(page.code, page.message);
      } else {
        source.host.showError("Failed to get bars." + page.message);
      }
      break;
    }
    if (!source.host.keepGoing()) break;

    std::vector<Bar>& bars = page.value.bars;
    if (bars.empty()) {
      log(TRACE, logtype::kBars, "0 bars downloaded.\n");
      reachedStart = true;
      break;
    }
    log(TRACE, logtype::kBars, "%d bars downloaded. %s-%s\n", static_cast<int>(bars.size()), bars.front().t.c_str(),
        bars.back().t.c_str());

    // A full page says nothing about what lies beyond it that the moved end does not.
    token = static_cast<std::int32_t>(bars.size()) != kBarPageLimit ? page.value.next_page_token : std::string();
    const std::int64_t nextEnd = bars.back().time - kEndBeforeOldestBar;

    if (collector.collect(bars, pageEnd) == BarCollector::Outcome::ReachedStart) {
      reachedStart = true;
      break;
    }
    // A page that does not reach back before the current end would be asked for again and again.
    if (nextEnd >= pageEnd) break;
    pageEnd = nextEnd;
    reachedStart = pageEnd < start;
  }

  if (reachedStart) collector.reachedStart();
  result.value = collector.takeBars();
  if (result.time == 0) result.setError(Status::ok());
  return result;
}

}  // namespace kavory
