/*
 * Runs single requests against a scripted host and checks the response, the calls the host
 * received and the reported outcome. The outcome tells how far a request got: NotSent when nothing
 * went out, Unknown when it may have arrived but no usable reply came back, and Answered when the
 * reply could be read, even if it carries an error. Code and message come from the reply, the
 * transfer status or the failure itself.
 */
#include "plugin/rest/request.h"

#include <gtest/gtest.h>

#include "plugin/core/plugin_context.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/account.h"
#include "plugin/rest/asset.h"
#include "plugin/rest/throttler.h"
#include "tests/plugin/rest/rest_fixture.h"

namespace kavory {
namespace {

using testing::HttpReply;

class RequestTest : public testing::RestTest {
 protected:
  // Gathers the arguments of request() so that a test names only what it varies. The outcome is
  // handed back through a pointer because the response is already the return value.
  template <class T = Account>
  Response<T> call(const std::string& url, const char* body = nullptr, RequestOutcome* outcome = nullptr,
                   Throttler* throttler = nullptr) {
    Response<T> out;
    const RequestOutcome o = request(out, {url, header_, body, DEBUG, logtype::kAccount, throttler, context().host});
    if (outcome) *outcome = o;
    return out;
  }
  const std::string header_ = "Content-Type:application/json\nKVRY-API-KEY-ID:k\nKVRY-API-SECRET-KEY:s";
};

// With a null body the request goes out as GET, and the header text must reach the host unchanged.
TEST_F(RequestTest, SendsUrlBodyAndHeaderAndReadsTheReply) {
  host_.reply("*", "/v2/account", R"({"cash": "5"})");
  RequestOutcome outcome{};
  const auto r = call("https://live.test/v2/account", nullptr, &outcome);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "OK");
  EXPECT_GT(r.time, 0);
  EXPECT_EQ(r.value.cash, 5);
  EXPECT_EQ(outcome, RequestOutcome::Answered);
  ASSERT_EQ(host_.calls().size(), 1u);
  EXPECT_EQ(host_.calls()[0].method, "GET");
  EXPECT_EQ(host_.calls()[0].url, "https://live.test/v2/account");
  EXPECT_EQ(host_.calls()[0].header, header_);
  EXPECT_GE(host_.progressCalls(), 2);  // the host is kept alive while the transfer runs
}

TEST_F(RequestTest, EmptyUrlSendsNothing) {
  RequestOutcome outcome{};
  const auto r = call("", nullptr, &outcome);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Invalid url - empty");
  EXPECT_EQ(outcome, RequestOutcome::NotSent);
  EXPECT_TRUE(host_.calls().empty());
}

// The reply is set to fail at the send itself, so nothing left the host and the outcome is
// NotSent, unlike the negative statuses further down.
TEST_F(RequestTest, FailedSendIsReportedAsNoConnection) {
  host_.on("*", "/x", HttpReply{"", 0, true});
  RequestOutcome outcome{};
  const auto r = call("https://live.test/x", nullptr, &outcome);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Cannot connect to server");
  EXPECT_EQ(outcome, RequestOutcome::NotSent);
}

// A null function pointer must be noticed before it is called. The caller gets the same message as
// for a failed send.
TEST_F(RequestTest, MissingHostFunctionsSendNothing) {
  context().host.send = nullptr;
  const auto r = call("https://live.test/x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Cannot connect to server");
}

// The abort comes on the second progress call, when the transfer is already under way. That is why
// the outcome is Unknown here and NotSent in the throttler test below.
TEST_F(RequestTest, AbortDuringThePollFreesTheTransfer) {
  host_.on("*", "/x", HttpReply{"{}", 0, false, 5});
  host_.abortProgressOnCall(2);
  RequestOutcome outcome{};
  const auto r = call("https://live.test/x", nullptr, &outcome);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Brokerprogress returned zero. Aborting...");
  EXPECT_EQ(outcome, RequestOutcome::Unknown);  // the request may have reached the brokerage
  EXPECT_EQ(host_.calls().size(), 1u);
  // The fixture checks that the transfer was freed exactly once.
}

TEST_F(RequestTest, AbortDuringTheThrottlerWaitStartsNoTransfer) {
  settings().paidDataPlan = false;
  // The policy allows one call a minute, and its clock stands still at one hour, so the window
  // never ends. The second request is then certain to wait, and only the abort can release it.
  const std::unique_ptr<Throttler> throttlerOwned = testing::openOrFail<Throttler>(
      testing::uniqueBlockName("key"),
      ThrottlerPolicy{std::chrono::minutes(1), 1, [] { return platform::MonotonicTime(std::chrono::hours(1)); },
                      &context().host});
  Throttler& throttler = *throttlerOwned;
  host_.reply("*", "/x", "{}");
  EXPECT_EQ(call("https://live.test/x", nullptr, nullptr, &throttler).code, 0);  // uses the window's one call
  // Set after the first request, so that one completes undisturbed and uses up the window.
  host_.abortProgressOnCall(1);
  RequestOutcome outcome{};
  const auto r = call("https://live.test/x", nullptr, &outcome, &throttler);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Brokerprogress returned zero. Aborting...");
  EXPECT_EQ(outcome, RequestOutcome::NotSent);
  // The one call is the first request's. The aborted one never reached the host.
  EXPECT_EQ(host_.calls().size(), 1u);
}

// The status itself becomes the code, and the message is chosen by it. A status without its own
// text, such as -7, shares the text of -1 but keeps its number.
TEST_F(RequestTest, NegativeStatusesNameTheTransferFailure) {
  const struct {
    int status;
    const char* message;
  } cases[] = {{-4, "Host could not be resolved"},
               {-3, "Website did not response"},
               {-2, "Id is invalid"},
               {-1, "Transfer Failed"},
               {-7, "Transfer Failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case uses the same path, so the previous case's rule has to go first.
    host_.clearRules();
    host_.on("*", "/x", HttpReply{"", c.status});
    RequestOutcome outcome{};
    const auto r = call("https://live.test/x", nullptr, &outcome);
    EXPECT_EQ(r.code, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(outcome, RequestOutcome::Unknown);
  }
}

// An object with a message is an error, and its code is taken only if it is a nonzero number. A
// text code or a 0 becomes 1, so an error can't look like success. A code without a message is no
// error. Replies that do not parse or have the wrong root are Unknown, since they do not tell what
// became of the request.
TEST_F(RequestTest, ReplyReadingFailuresAndErrorObjects) {
  const struct {
    const char* reply;
    std::int32_t code;
    const char* message;
    RequestOutcome outcome;
  } cases[] = {
      {" ", 1, "Received parse error when deserializing asset JSON. err=1\n ", RequestOutcome::Unknown},
      {"{} x", 1, "Received parse error when deserializing asset JSON. err=2\n{} x", RequestOutcome::Unknown},
      {"{\"a\":", 1, "Received parse error when deserializing asset JSON. err=", RequestOutcome::Unknown},
      {"[]", 1, "JSON is an arry type, but the response content is an object.", RequestOutcome::Unknown},
      {"5", 1, "Deserialized valid JSON but it wasn't an object", RequestOutcome::Unknown},
      {"\"text\"", 1, "Deserialized valid JSON but it wasn't an object", RequestOutcome::Unknown},
      {R"({"code": 40410000, "message": "not found"})", 40410000, "not found", RequestOutcome::Answered},
      {R"({"message": "x"})", 1, "x", RequestOutcome::Answered},
      {R"({"code": "40410000", "message": "x"})", 1, "x", RequestOutcome::Answered},
      {R"({"code": 0, "message": "x"})", 1, "x", RequestOutcome::Answered},
      {R"({"code": 5})", 0, "OK", RequestOutcome::Answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    host_.clearRules();
    host_.reply("*", "/x", c.reply);
    RequestOutcome outcome{};
    const auto r = call("https://live.test/x", nullptr, &outcome);
    EXPECT_EQ(r.code, c.code);
    // Only the start is compared, since parse failures append the reply text, and the cut-off
    // object leaves its error number open.
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    EXPECT_EQ(outcome, c.outcome);
  }
}

// An object stands for a list through its array member: {"n": 1, "x": [{}]} gives one record with
// defaults, and {"n": 1} gives none. Elements that are no objects are dropped, so the array of
// three yields 2.
TEST_F(RequestTest, ListRepliesAcceptArraysAndObjectsHoldingOne) {
  const struct {
    const char* reply;
    std::size_t count;
  } cases[] = {
      {"[]", 0}, {R"([{"symbol": "A"}, 1, {"symbol": "B"}])", 2}, {R"({"n": 1, "x": [{}]})", 1}, {R"({"n": 1})", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    host_.clearRules();
    host_.reply("*", "/x", c.reply);
    const auto r = call<std::vector<Asset>>("https://live.test/x");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "OK");
    EXPECT_EQ(r.value.size(), c.count);
  }
  host_.clearRules();
  host_.reply("*", "/x", R"({"message": "forbidden", "code": 40310000})");
  // The error object is recognised before the list is read. Otherwise this reply, having no array,
  // would pass as an empty list.
  EXPECT_EQ(call<std::vector<Asset>>("https://live.test/x").code, 40310000);
  host_.clearRules();
  host_.reply("*", "/x", "null");
  EXPECT_EQ(call<std::vector<Asset>>("https://live.test/x").message, "Deserialized valid JSON but it wasn't an object");
}

TEST_F(RequestTest, ReplyEndsAtItsFirstZeroByte) {
  // The zero byte is built separately, because a plain literal would end there and the garbage
  // would never reach the reader. Read in full, the text after the object would be a parse error,
  // as with "{} x" above.
  host_.reply("*", "/x", std::string(R"({"cash": "7"})") + std::string(1, '\0') + "garbage");
  const auto r = call("https://live.test/x");
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.value.cash, 7);
}

// At 200000 levels, a reader using one stack frame per level could exhaust the stack. The message
// is the one a plain "[]" gets when an object is expected.
TEST_F(RequestTest, DeeplyNestedReplyIsRefusedWithoutCrashing) {
  host_.reply("*", "/x", std::string(200000, '[') + std::string(200000, ']'));
  const auto r = call("https://live.test/x");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "JSON is an arry type, but the response content is an object.");
}

}  // namespace
}  // namespace kavory
