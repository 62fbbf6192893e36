// One REST call through the host's HTTP functions: throttler permission, send, poll while
// keeping the host alive, fetch, free, log, read. Every failure ends in the Response.
//
// Only the url and the reply are logged. The header block carries the API secret and goes
// nowhere but to the host's send function.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/rest/reply_reader.h"
#include "plugin/rest/response.h"

namespace kavory {

// The failure of a wait that the host's progress function asked to give up.
inline constexpr char kAborted[] = "Brokerprogress returned zero. Aborting...";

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
  Throttler* throttler;       // null: not throttled
};

// Runs the transfer; on success `reply` holds the reply text, else `failure` says why.
RequestOutcome transfer(const RequestTarget& target, std::string& reply, Status& failure);

template <class T>
RequestOutcome request(Response<T>& out, const RequestTarget& target) {
  std::string reply;
  Status failure;
  const RequestOutcome sent = transfer(target, reply, failure);
  if (sent != RequestOutcome::Answered) {
    out.setError(failure);
    return sent;
  }
  return readReply(reply, out) ? RequestOutcome::Answered : RequestOutcome::Unknown;
}

}  // namespace kavory
