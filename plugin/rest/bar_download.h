// Price bars for the host's history: the host asks for bars of any period in minutes, ending at
// a given time, at most a given number of them. The brokerage serves fixed timeframes, newest
// first, in pages of at most 10000; the download walks back page by page, turns each bar's start
// into its close, and joins several day or week bars into one host bar where the host's period
// is a multiple of them.
//
// All state lives for one download; nothing survives between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/rest/bar.h"
#include "plugin/rest/host_calls.h"
#include "plugin/rest/response.h"

namespace kavory {

class Throttler;

// The most bars one page request may return.
inline constexpr std::int32_t kBarPageLimit = 10000;
// The brokerage refuses an end this recent on the basic data plan.
inline constexpr std::int32_t kEndTooLateCode = 40010001;
inline constexpr std::string_view kEndTooLateMessage = "end is too late for subscription";

// The brokerage timeframe that serves a host period, and how many of its bars make one host bar.
struct Timeframe {
  std::string text;             // "5Min", "2Hour", "1Day", "1Week"
  std::int32_t factor = 1;      // brokerage bars per host bar
  std::int32_t barSeconds = 0;  // the length of one brokerage bar
};

// Nothing for a period that no timeframe serves (90 minutes, 1500 minutes, 0 or less).
std::optional<Timeframe> chooseTimeframe(std::int32_t minutes);

// The query's adjustment for the setting's value: 0 "raw", 1 "split", 2 "devidend", 3 "all".
// A value outside the table asks for "all", the value every login starts with.
std::string_view adjustmentText(std::uint8_t adjustment);

// One page request. `symbol` and `pageToken` are percent-encoded; the times are RFC 3339 texts.
std::string barPageUrl(std::string_view endpoint, std::string_view symbol, std::string_view startText,
                       std::string_view endText, std::string_view timeframe, std::string_view adjustment,
                       std::string_view pageToken);

// Turns pages of brokerage bars (newest first) into host bars (newest first), each stamped with
// the close of its host bar.
//
// With one brokerage bar per host bar, a bar closes one period after its start and is kept when
// that close is not after `end`. With several, the brokerage bars are grouped by period: bar
// number n (its start / barSeconds, counted from 1970) belongs to host bar n / factor, so host
// bars line up the same way in every download. A host bar is kept only when its close (the close
// of its last brokerage bar) is not after `end`; it is complete on reaching its first brokerage
// bar, or, when that one is missing, on meeting a bar of an older host bar.
class BarCollector {
 public:
  enum class Outcome {
    NeedMore,      // the page is used up; older bars are still wanted
    Enough,        // `count` host bars are collected
    ReachedStart,  // a bar lies before start: nothing older is wanted
  };

  BarCollector(std::int64_t start, std::int64_t end, std::int32_t minutes, const Timeframe& timeframe,
               std::int32_t count);

  // Takes the bars of one page asked for up to `pageEnd`, in page order (newest first). Bars
  // that begin after `pageEnd` were not asked for (an earlier page held them) and are passed over.
  Outcome collect(std::vector<Bar>& page, std::int64_t pageEnd);

  // Nothing older than start is left to come. A host bar still open then is complete when it
  // begins at or after start (its first brokerage bar fell on a day without trading, say): it
  // is taken. One that begins before start lacks bars that were not asked for: it is not.
  void reachedStart();

  std::int32_t remaining() const { return remaining_; }
  const std::vector<Bar>& bars() const { return bars_; }
  std::vector<Bar> takeBars() { return std::move(bars_); }

 private:
  Outcome collectSingle(Bar& bar);
  Outcome collectJoined(Bar& bar);
  void append(Bar& bar);
  void appendAggregate();  // the open host bar, with its summed volume; none is open after

  std::int64_t start_;
  std::int64_t end_;
  std::int64_t period_;  // the host period in seconds
  std::int32_t factor_;
  std::int64_t barSeconds_;
  std::int32_t remaining_;
  std::vector<Bar> bars_;

  // The host bar being joined, while one is open.
  bool open_ = false;
  Bar aggregate_;
  std::int64_t aggregateIndex_ = 0;    // its host bar number
  std::uint64_t aggregateVolume_ = 0;  // summed wide, so that large volumes do not wrap
  // The newest host bar, still forming at end: its older brokerage bars are passed over too.
  std::optional<std::int64_t> skippedIndex_;
};

// Where the pages come from: the market-data endpoint, the data client's header block, the
// throttler its requests pass (null: not throttled), the host functions that carry them and the
// adjustment setting they ask for (adjustmentText).
struct BarSource {
  const std::string& endpoint;
  const std::string& header;
  Throttler* throttler;
  const HostCalls& host;
  std::uint8_t adjustment;
};

// Downloads at most `count` host bars of `minutes` each for `symbol` between start and end
// (seconds since 1970 UTC), newest first.
//
// Failures: a period that no timeframe serves is code 1 "Invalid timeframe" + minutes, with
// nothing requested. A page refused with kEndTooLateCode is that code and message, with the bars
// collected before it. Any other page failure is shown to the user as "Failed to get bars." +
// its message and ends the download as a success holding the bars collected before it; so does
// the host's progress function asking to stop.
Response<std::vector<Bar>> getBars(const BarSource& source, const std::string& symbol, std::int64_t start,
                                   std::int64_t end, std::int32_t minutes, std::int32_t count);

}  // namespace kavory
