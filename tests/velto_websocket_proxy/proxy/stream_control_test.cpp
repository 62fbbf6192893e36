// What the proxy reads of the stream to steer a shared websocket.
#include "stream_control.h"

#include <gtest/gtest.h>

namespace velto::websocket {
namespace {

// A text passes while it could still grow into one of the steering messages, so collecting can
// begin before the message is whole; `[{"T":"s` is enough, as success and subscription both start
// that way.
TEST(StreamControlTest, OnlyTheStartOfASteeringMessageIsCollected) {
  for (const char* start : {R"([{"T":"success","msg":"connected"}])", R"([{"T":"error","code":406)",
                            R"([{"T":"subscription","trades":[])", "[{\"T\":", "[", R"([{"T":"s)"})
    EXPECT_TRUE(mayBeControl(start)) << start;
  // Of these starts just the empty one is expected to pass, as nothing in it rules a steering
  // message out yet. Market data, an object without its array and stray text are turned down.
  for (const char* start : {R"([{"T":"q","S":"AAPL"}])", R"([{"T":"t","S":"AAPL"}])", R"({"T":"success"})", "x", ""})
    EXPECT_EQ(mayBeControl(start), std::string_view(start).empty()) << start;
}

TEST(StreamControlTest, TheGreetingTheAuthenticationErrorsAndSubscriptionsAreRead) {
  EXPECT_TRUE(readStreamControl(R"([{"T":"success","msg":"connected"}])").greeted);
  const StreamControl authenticated = readStreamControl(R"([{"T":"success","msg":"authenticated"}])");
  EXPECT_TRUE(authenticated.authenticated);
  EXPECT_FALSE(authenticated.greeted);
  EXPECT_EQ(readStreamControl(R"([{"T":"error","code":406,"msg":"connection limit exceeded"}])").error,
            "connection limit exceeded (406)");
  // An error without a code still yields a text, with ? where the number would stand.
  EXPECT_EQ(readStreamControl(R"([{"T":"error","msg":"odd"}])").error, "odd (?)");
  // The 7 among the quotes is not a string and is skipped without losing its neighbours.
  const StreamControl subscription =
      readStreamControl(R"([{"T":"subscription","trades":["MSFT"],"quotes":["AAPL","MSFT",7],"bars":[]}])");
  ASSERT_TRUE(subscription.subscription);
  EXPECT_EQ(subscription.subscription->quotes, (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(subscription.subscription->trades, (std::vector<std::string>{"MSFT"}));

  // Cut off JSON, a wrong outer type and elements of wrong types leave each field unset.
  for (const char* odd : {"[{\"T\":\"success\",", "{}", "[1,[],{\"T\":5}]", ""}) {
    const StreamControl none = readStreamControl(odd);
    EXPECT_FALSE(none.greeted || none.authenticated || none.error || none.subscription) << odd;
  }
}

TEST(StreamControlTest, AnAuthenticationIsToldFromOtherTexts) {
  EXPECT_TRUE(isAuthentication(R"({"action":"auth","key":"K","secret":"S"})"));
  EXPECT_TRUE(isAuthentication(R"( { "secret":"S", "action" : "auth" } )"));
  EXPECT_FALSE(isAuthentication(R"({"action":"subscribe","quotes":["auth"]})"));
  EXPECT_FALSE(isAuthentication(R"({"action":"auth")"));
}

}  // namespace
}  // namespace velto::websocket
