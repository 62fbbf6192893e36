/*
 * Carries one HTTP exchange from the url check to the reply text, and supplies the two helpers of
 * the retry loop in request(). The outcome of transfer() turns on whether the host returned a
 * transfer id: without one it is NotSent, with one it is Unknown or Answered. Each return after
 * that point has freed the id first.
 */
#include "plugin/rest/request.h"

#include <cstring>

#include "platform/clock.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/throttler.h"

namespace kavory {
namespace {

const char* transferFailureText(int status) {
  switch (status) {
    case -4:
      return "Host could not be resolved";
    case -3:
      return "Website did not response";
    case -2:
      return "Id is invalid";
    default:
      return "Transfer Failed";
  }
}

}  // namespace

bool isRateLimited(std::int32_t code, const std::string& message) {
  // Either match is enough: an error object without a usable code is recorded as code 1 and can
  // then be recognised only by its exact text.
  return code == kRateLimitedCode || message == kRateLimited;
}

bool waitOutRateLimit(const RequestTarget& target, std::chrono::milliseconds length) {
  log(WARNING, logtype::kAll, "%s: %s, trying again in %lld ms\n", target.url.c_str(), kRateLimited,
      static_cast<long long>(length.count()));
  return target.pause ? target.pause(length) : pauseWithProgress(target.host, length);
}

RequestOutcome transfer(const RequestTarget& target, std::string& reply, Status& failure) {
  if (target.url.empty()) {
    failure = {1, "Invalid url - empty"};
    return RequestOutcome::NotSent;
  }
  // A repeated try passes here again, so it takes its own place in the window.
  if (target.throttler && !target.throttler->waitForSending()) {
    failure = {1, kAborted};
    return RequestOutcome::NotSent;
  }
  log(DEBUG, logtype::kAll, "--> %s\n", target.url.c_str());

  const HostCalls& host = target.host;
  const int id = host.canTransfer() ? host.send(target.url.c_str(), target.body, target.header.c_str()) : 0;
  if (id == 0) {
    failure = {1, "Cannot connect to server"};
    return RequestOutcome::NotSent;
  }

  int status = host.status(id);
  // 0 means still running, a negative status is a failure, and a positive one is the reply's
  // length.
  while (status == 0) {
    if (!host.keepGoing()) {
      host.free(id);
      failure = {1, kAborted};
      return RequestOutcome::Unknown;
    }
    platform::yieldThread();
    status = host.status(id);
  }
  if (status < 0) {
    host.free(id);
    failure = {status, transferFailureText(status)};
    return RequestOutcome::Unknown;
  }

  // Exactly the reply's length plus the terminating zero; the text ends at its first zero byte.
  std::string buffer(static_cast<std::size_t>(status) + 1, '\0');
  host.result(id, buffer.data(), status);
  host.free(id);
  buffer.resize(std::strlen(buffer.c_str()));
  reply = std::move(buffer);

  log(target.replyLevel, target.replyType, "<-- %s\n", reply.c_str());
  return RequestOutcome::Answered;
}

}  // namespace kavory
