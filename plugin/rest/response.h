// The outcome of every REST operation and of every record reader. Failures are values:
// nothing in the REST client throws to its caller.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kavory {

// What a record reader reports; success is exactly code 0.
struct Status {
  std::int32_t code = 0;
  std::string message = "OK";

  static Status ok() { return {}; }
  bool succeeded() const { return code == 0; }
};

// Nanoseconds since 1970-01-01 UTC, the stamp of a recorded outcome.
std::int64_t responseClockNanos();

// One call's result. Code 0 is success; 1 a failure the plugin found; a brokerage error number
// when the brokerage answered with its error object; negative when the transfer failed.
// `value` keeps its defaults wherever the reply did not supply a member.
template <class T>
struct Response {
  std::int64_t time = 0;
  std::int32_t code = 0;
  std::string message = "OK";
  T value{};

  // Records an outcome, success included (code 0, "OK"), and stamps its time.
  void setError(std::int32_t newCode, std::string newMessage) {
    code = newCode;
    message = std::move(newMessage);
    time = responseClockNanos();
  }
  void setError(const Status& status) { setError(status.code, status.message); }

  bool succeeded() const { return code == 0; }
};

}  // namespace kavory
