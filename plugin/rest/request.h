// One REST call through the host's HTTP functions: throttler permission, send, poll while
// keeping the host alive, fetch, free, log, read. Every failure ends in the Response.
//
// Only the url and the reply are logged. The header block carries the API secret and goes
// nowhere but to the host's send function.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "plugin/rest/host_calls.h"
#include "plugin/rest/pacing.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/rest/response.h"

namespace kavory {

// The failure of a wait that the host's progress function asked to give up.
inline constexpr char kAborted[] = "Brokerprogress returned zero. Aborting...";

// The brokerage's answer to a request past its rate limit (HTTP 429): the request was not
// acted on, so it is tried again after a pause.
inline constexpr std::int32_t kRateLimitedCode = 42910000;
inline constexpr char kRateLimited[] = "rate limit exceeded";

class Throttler;

// How far a call got, which decides whether repeating it is safe.
enum class RequestOutcome {
  NotSent,   // nothing reached the host's transfer: repeating cannot duplicate anything
  Unknown,   // a transfer started but no readable reply came back: the brokerage may have acted
  Answered,  // the brokerage's reply was read (a record or its error object)
};

struct RequestTarget {
  std::string url;            // base endpoint, path and query
  const std::string& header;  // the client's header block
  const char* body;           // null: GET; "#PATCH " + JSON: PATCH; "#DELETE": DELETE; else POST
  std::uint8_t replyLevel;    // log level and type bit of the "<--" line
  std::uint8_t replyType;
  Throttler* throttler;     // null: not throttled
  const HostCalls& host;    // the transfer, and the progress calls while it runs
  PauseFn pause = nullptr;  // the wait after a rate-limit answer; null: pauseWithProgress
};

// Runs the transfer; on success `reply` holds the reply text, else `failure` says why.
RequestOutcome transfer(const RequestTarget& target, std::string& reply, Status& failure);

// Whether a read reply is the brokerage's rate-limit answer.
bool isRateLimited(std::int32_t code, const std::string& message);

// Logs the rate-limit answer and waits `length`; false when the host asked to give up.
bool waitOutRateLimit(const RequestTarget& target, std::chrono::milliseconds length);

// Runs the transfer and reads its reply into `out`. A rate-limit answer is tried again after
// growing pauses (kRateLimitPacing), at most kRateLimitTries times in all.
template <class T>
RequestOutcome request(Response<T>& out, const RequestTarget& target) {
  Pacing pacing = kRateLimitPacing;
  for (int tries = 1;; ++tries) {
    std::string reply;
    Status failure;
    const RequestOutcome sent = transfer(target, reply, failure);
    if (sent != RequestOutcome::Answered) {
      out.setError(failure);
      return sent;
    }
    if (!readReply(reply, out)) return RequestOutcome::Unknown;
    if (!isRateLimited(out.code, out.message) || tries == kRateLimitTries) return RequestOutcome::Answered;
    if (!waitOutRateLimit(target, pacing.next())) {
      out.setError(1, kAborted);
      return RequestOutcome::NotSent;
    }
  }
}

}  // namespace kavory
