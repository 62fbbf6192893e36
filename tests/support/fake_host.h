// A fake Velto host for tests: lends the plugin scripted HTTP functions, an error function that
// records messages and a progress function that can be told to abort.
//
// One FakeHost is active at a time (the host functions are plain C functions); install() makes
// it the one the plugin's context points at. The thread that made it is the host's: a call of
// any of its functions from another thread fails the running test. Rules are matched in the order they were added;
// the first whose method and URL match answers. Unmatched requests answer 404 with an error object
// and are recorded like the others.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin/core/broker_interface.h"

namespace kavory::testing {

struct HttpCall {
  std::string method;  // "GET", "POST", "PATCH", "DELETE" as the body conventions select
  std::string url;
  std::string body;    // the JSON body (without the "#PATCH " prefix); empty for GET and DELETE
  std::string header;  // the header block as passed
  int id = 0;          // the transfer id handed back (0 when the send failed)
};

struct HttpReply {
  std::string text;         // the reply body
  int status = 0;           // 0: complete with text; negative: hostStatus reports this failure
  bool sendFails = false;   // hostSend returns 0
  int pollsBeforeDone = 2;  // hostStatus answers 0 this many times first
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();

  // Makes this host the plugin's: calls BrokerOpen-equivalent setters (error, progress) and the
  // HTTP functions on the plugin context directly, without going through the exports.
  void install();
  // The raw functions, for tests that call the exported BrokerOpen/BrokerHTTP themselves.
  static HostErrorFn errorFn();
  static HostProgressFn progressFn();
  static HostSendFn sendFn();
  static HostStatusFn statusFn();
  static HostResultFn resultFn();
  static HostFreeFn freeFn();

  // Answer requests whose method equals `method` ("*" for any) and whose URL contains `urlPart`.
  // A rule with several replies gives them in turn and keeps repeating the last.
  FakeHost& on(const std::string& method, const std::string& urlPart, HttpReply reply);
  FakeHost& on(const std::string& method, const std::string& urlPart, std::vector<HttpReply> replies);
  FakeHost& reply(const std::string& method, const std::string& urlPart, const std::string& json);
  // Computes the reply from the call.
  FakeHost& onCall(const std::string& method, const std::string& urlPart, std::function<HttpReply(const HttpCall&)> fn);
  void clearRules();

  // The progress function returns 0 on its nth call from now (1 = the next call); 0 never.
  void abortProgressOnCall(int n);
  // Runs on every call of the progress function, e.g. to move a test's clock while the plugin
  // waits.
  void onProgress(std::function<void()> fn) { onProgress_ = std::move(fn); }
  int progressCalls() const { return progressCalls_; }

  const std::vector<HttpCall>& calls() const { return calls_; }
  std::vector<HttpCall> callsTo(const std::string& urlPart) const;
  std::vector<HttpCall> callsWith(const std::string& method) const;  // "GET", "POST", "DELETE", ...
  void clearCalls() { calls_.clear(); }
  const std::vector<std::string>& messages() const { return messages_; }
  void clearMessages() { messages_.clear(); }

  // Every transfer id that was handed out has been freed exactly once, and none other.
  // Returns an empty text when so, else a description of what went wrong.
  std::string transferProblems() const;

 private:
  struct Rule {
    std::string method, urlPart;
    std::vector<HttpReply> replies;
    std::function<HttpReply(const HttpCall&)> fn;
    size_t next = 0;
  };
  struct Transfer {
    HttpReply reply;
    int polls = 0;
    int freed = 0;
  };
  friend struct FakeHostAccess;

  std::thread::id hostThread_ = std::this_thread::get_id();
  std::vector<Rule> rules_;
  std::vector<HttpCall> calls_;
  std::vector<std::string> messages_;
  std::map<int, Transfer> transfers_;
  std::vector<std::string> unknownFrees_;
  int nextId_ = 1;
  int progressCalls_ = 0;
  std::function<void()> onProgress_;
  int abortAt_ = 0;
};

}  // namespace kavory::testing
