// The HTTP transfers that the host lends the plugin (hostSend, hostStatus, hostResult, hostFree).
//
// A transfer runs in the background of the host's thread: nothing moves unless the host calls
// status() or pump(), which the progress function does while the plugin waits. One object serves
// one thread; the functions lent to the plugin serialise access to it.
//
// Outcome of a transfer as status() reports it:
//   0                 still running
//   > 0               complete: the reply body's length in bytes, whatever the HTTP status (a 404
//                     carries the brokerage's error object, which the plugin must read); an empty
//                     reply reports 1 and result() delivers an empty text, because the plugin
//                     polls for as long as it sees 0 and would otherwise wait forever
//   kHostNotResolved  the host name could not be resolved
//   kNoResponse       no answer: refused or dropped connection, nothing received, or time limit
//   kUnknownId        no such transfer (never started, or already freed)
//   kTransferFailed   any other failure (TLS, reply too large, ...)
#pragma once

#include <chrono>
#include <memory>

namespace velto::host {

constexpr int kRunning = 0;
constexpr int kTransferFailed = -1;
constexpr int kUnknownId = -2;
constexpr int kNoResponse = -3;
constexpr int kHostNotResolved = -4;

struct HttpSettings {
  std::chrono::milliseconds timeout{30000};  // time limit of one transfer, connection included
};

class HttpTransfers {
 public:
  virtual ~HttpTransfers() = default;

  // Starts a transfer (see describeRequest for the body and header conventions) and returns its
  // id, never 0; 0 when it cannot start (no URL, a malformed URL, not an http(s) URL).
  virtual int send(const char* url, const char* body, const char* headerBlock) = 0;
  // Moves the transfers along without waiting, then reports the outcome above.
  virtual int status(int id) = 0;
  // Copies at most `size` bytes of a complete reply into `buffer`, followed by a zero byte when it
  // fits in `size`; returns the number of bytes copied, kUnknownId for an unknown id, 0 while the
  // transfer runs.
  virtual int result(int id, char* buffer, int size) = 0;
  // Releases the transfer, running or not; an unknown id is ignored.
  virtual void release(int id) = 0;
  // Moves the transfers along; while any runs, waits up to `maxWait` for network activity.
  virtual void pump(std::chrono::milliseconds maxWait) = 0;
  // Transfers started and not finished, as of the last pump or status call.
  virtual int running() const = 0;
};

// The platform's implementation (libcurl's multi interface on Linux).
std::unique_ptr<HttpTransfers> makeHttpTransfers(const HttpSettings& settings);

}  // namespace velto::host
