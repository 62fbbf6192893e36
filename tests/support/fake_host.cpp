/*
 * Plays the host's side of the plugin's calls through static functions that find their state in
 * the one active FakeHost, since plain function pointers carry none. A send is matched against the
 * scripted rules, recorded, and stored as a transfer under a new id. The status, result and free
 * functions then look that id up, in the order a plugin polls, reads and releases. Transfers stay
 * in the map after being freed, which lets a test ask at the end whether the releases add up.
 */
#include "tests/support/fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "plugin/core/plugin_context.h"

namespace kavory::testing {
namespace {

// Set by the constructor and by install(). While it is null the host functions fall back to fixed
// answers and record nothing.
FakeHost* active = nullptr;
std::mutex messagesMutex;  // a call from a wrong thread is still recorded whole

// The method is coded in the body: null is GET, "#PATCH " with its space is a prefix, "#DELETE"
// must be the whole text, and anything else, even an empty body, is POST.
std::string methodOf(const char* body) {
  if (!body) return "GET";
  if (std::strncmp(body, "#PATCH ", 7) == 0) return "PATCH";
  if (std::strcmp(body, "#DELETE") == 0) return "DELETE";
  return "POST";
}

// Tests the same markers as methodOf(), so the two must change together. "#PATCH {}" gives "{}",
// as the marker is 7 characters long.
std::string payloadOf(const char* body) {
  if (!body) return {};
  if (std::strncmp(body, "#PATCH ", 7) == 0) return body + 7;
  if (std::strcmp(body, "#DELETE") == 0) return {};
  return body;
}

}  // namespace

struct FakeHostAccess {
  // The host calls the plugin on one thread, and the plugin may call the host only on it.
  static void onHostThread(const char* function) {
    // ADD_FAILURE marks the test as failed without leaving the function, so the call is still
    // carried out.
    if (active && std::this_thread::get_id() != active->hostThread_)
      ADD_FAILURE() << "the host's " << function << " function was called from another thread than the host's";
  }

  static void error(const char* text) {
    onHostThread("error");
    if (!active) return;
    std::lock_guard<std::mutex> lock(messagesMutex);
    active->messages_.push_back(text ? text : "");
  }

  static int progress(int) {
    onHostThread("progress");
    if (!active) return 1;
    ++active->progressCalls_;
    if (active->onProgress_) active->onProgress_();
    // Returning 0 asks the plugin to abort. With >= every later call does so too, until
    // abortProgressOnCall() sets another point.
    return active->abortAt_ > 0 && active->progressCalls_ >= active->abortAt_ ? 0 : 1;
  }

  static int send(const char* url, const char* body, const char* header) {
    onHostThread("send");
    if (!active) return 0;
    FakeHost& h = *active;
    HttpCall call{methodOf(body), url ? url : "", payloadOf(body), header ? header : "", 0};
    // Stands when no rule matches; with no polls to wait for, it is complete at the first status
    // call.
    HttpReply reply{R"({"code":40410000,"message":"no rule for this request"})", 0, false, 0};
    for (auto& rule : h.rules_) {
      if (rule.method != "*" && rule.method != call.method) continue;
      if (call.url.find(rule.urlPart) == std::string::npos) continue;
      if (rule.fn) {
        // The function sees the call before it has an id, so call.id is still 0 here.
        reply = rule.fn(call);
      } else {
        // With two replies, next runs 0, 1, 2, 3 and picks replies 0, 1, 1, 1.
        reply = rule.replies[std::min(rule.next, rule.replies.size() - 1)];
        ++rule.next;
      }
      break;
    }
    // A failed send is recorded with id 0 and makes no transfer, so nothing is expected to be
    // freed for it.
    if (reply.sendFails) {
      h.calls_.push_back(call);
      return 0;
    }
    call.id = h.nextId_++;
    h.calls_.push_back(call);
    h.transfers_[call.id] = FakeHost::Transfer{reply, 0, 0};
    return call.id;
  }

  static int status(int id) {
    onHostThread("status");
    if (!active) return -2;
    auto it = active->transfers_.find(id);
    if (it == active->transfers_.end() || it->second.freed) return -2;
    FakeHost::Transfer& t = it->second;
    // With pollsBeforeDone at 2, the first two calls return 0 and the third gives the outcome.
    if (t.polls < t.reply.pollsBeforeDone) {
      ++t.polls;
      return 0;
    }
    if (t.reply.status < 0) return t.reply.status;
    return static_cast<int>(t.reply.text.size());
  }

  static int result(int id, char* buffer, int size) {
    onHostThread("result");
    if (!active || !buffer || size <= 0) return 0;
    auto it = active->transfers_.find(id);
    if (it == active->transfers_.end()) return 0;
    const std::string& text = it->second.reply.text;
    // A longer text is cut to the buffer, and the NUL is added only where room is left: 5 bytes
    // fill a buffer of 5 without one. The caller must go by the returned length.
    const int n = std::min<int>(size, static_cast<int>(text.size()));
    std::memcpy(buffer, text.data(), n);
    if (n < size) buffer[n] = '\0';
    return n;
  }

  static void free(int id) {
    onHostThread("free");
    if (!active) return;
    auto it = active->transfers_.find(id);
    if (it == active->transfers_.end())
      active->unknownFrees_.push_back(std::to_string(id));
    else
      ++it->second.freed;
  }
};

FakeHost::FakeHost() { active = this; }

FakeHost::~FakeHost() {
  if (active == this) active = nullptr;
  PluginContext& ctx = context();
  // The error function serves as the mark that the context still holds the fake's functions; a
  // context set to others is left alone.
  if (ctx.host.error == errorFn()) ctx.host = HostFunctions{};
}

void FakeHost::install() {
  // Needed again here because a FakeHost made later would have taken over.
  active = this;
  PluginContext& ctx = context();
  ctx.host = HostFunctions{errorFn(), progressFn(), sendFn(), statusFn(), resultFn(), freeFn()};
}

HostErrorFn FakeHost::errorFn() { return &FakeHostAccess::error; }
HostProgressFn FakeHost::progressFn() { return &FakeHostAccess::progress; }
HostSendFn FakeHost::sendFn() { return &FakeHostAccess::send; }
HostStatusFn FakeHost::statusFn() { return &FakeHostAccess::status; }
HostResultFn FakeHost::resultFn() { return &FakeHostAccess::result; }
HostFreeFn FakeHost::freeFn() { return &FakeHostAccess::free; }

FakeHost& FakeHost::on(const std::string& method, const std::string& urlPart, HttpReply reply) {
  return on(method, urlPart, std::vector<HttpReply>{std::move(reply)});
}

FakeHost& FakeHost::on(const std::string& method, const std::string& urlPart, std::vector<HttpReply> replies) {
  // An empty list would make size() - 1 wrap around when send() picks a reply.
  if (replies.empty()) throw std::invalid_argument("a rule needs at least one reply");
  rules_.push_back(Rule{method, urlPart, std::move(replies), nullptr, 0});
  return *this;
}

FakeHost& FakeHost::reply(const std::string& method, const std::string& urlPart, const std::string& json) {
  return on(method, urlPart, HttpReply{json});
}

FakeHost& FakeHost::onCall(const std::string& method, const std::string& urlPart,
                           std::function<HttpReply(const HttpCall&)> fn) {
  rules_.push_back(Rule{method, urlPart, {}, std::move(fn), 0});
  return *this;
}

void FakeHost::clearRules() { rules_.clear(); }

// Counted from now: after 5 calls, n = 2 gives 7, so the sixth call goes on and the seventh
// aborts. Zero or less turns aborting off.
void FakeHost::abortProgressOnCall(int n) { abortAt_ = n > 0 ? progressCalls_ + n : 0; }

std::vector<HttpCall> FakeHost::callsTo(const std::string& urlPart) const {
  std::vector<HttpCall> out;
  for (const auto& c : calls_)
    if (c.url.find(urlPart) != std::string::npos) out.push_back(c);
  return out;
}

std::vector<HttpCall> FakeHost::callsWith(const std::string& method) const {
  std::vector<HttpCall> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

// A transfer never freed is reported with 0 and one freed twice with 2. One still in progress
// counts as not freed, so ask once the plugin is done.
std::string FakeHost::transferProblems() const {
  std::string problems;
  for (const auto& [id, t] : transfers_)
    if (t.freed != 1) problems += "transfer " + std::to_string(id) + " freed " + std::to_string(t.freed) + " times; ";
  for (const auto& id : unknownFrees_) problems += "unknown transfer " + id + " freed; ";
  return problems;
}

}  // namespace kavory::testing
