/*
 * Calls BrokerLogin against a fake host that answers HTTP requests from set rules and records the
 * requests and messages. A case logs in, then checks the return value, the messages in their
 * order, the requests sent and what is left in context() and settings(), which the tests set and
 * read directly. State carries over between logins within a case, so the cases about a second
 * login depend on the first one having run. BrokerLogin with four nulls is the logout. The stream
 * cases install a fake stream before the call and read its event log afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/core/plugin_context.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/throttler.h"
#include "tests/plugin/core/fake_stream.h"
#include "tests/plugin/core/trading_fixture.h"

namespace kavory {
namespace {

using Messages = std::vector<std::string>;

// Keeps the key and the secret constant so that a case varies the account type alone. Cases about
// another key or secret, or about the logout, call BrokerLogin directly.
class BrokerLoginTest : public testing::TradingTest {
 protected:
  int login(const char* type, char* account = nullptr) {
    char buffer[1024];
    return BrokerLogin(key_.c_str(), "SECRET", type, account ? account : buffer);
  }
};

TEST_F(BrokerLoginTest, PaperLoginReadsTheAccountFromThePaperEndpoint) {
  char account[1024];
  ASSERT_EQ(login("Demo", account), 1);
  EXPECT_STREQ(account, "PA12345");
  EXPECT_EQ(host_.messages(), (Messages{"Use Kavory Pro Market Data", "Paper mode", "Account PA12345"}));
  const auto calls = callsTo("/v2/account");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, testing::kPaper + "/v2/account");
  EXPECT_EQ(calls[0].header, "Content-Type:application/json\nKVRY-API-KEY-ID:" + key_ + "\nKVRY-API-SECRET-KEY:SECRET");
  ASSERT_TRUE(context().client && context().dataClient && context().throttler);
}

TEST_F(BrokerLoginTest, AccountTypeSelectsPaperOrLiveWithoutRegardToCase) {
  struct Case {
    const char* type;
    const std::string& endpoint;
    const char* mode;
  };
  for (const Case& c : {Case{"Demo", testing::kPaper, "Paper mode"}, Case{"demo", testing::kPaper, "Paper mode"},
                        Case{"PAPER", testing::kPaper, "Paper mode"}, Case{"Real", testing::kLive, "Live mode"},
                        Case{"real", testing::kLive, "Live mode"}, Case{"Live", testing::kLive, "Live mode"}}) {
    SCOPED_TRACE(c.type);
    // Without the reset the next login with the same key and endpoint would keep its clients and
    // leave out the data plan message, and the mode would no longer stand at index 1.
    testing::resetTradingState(context());
    host_.clearCalls();
    host_.clearMessages();
    ASSERT_EQ(login(c.type), 1);
    EXPECT_EQ(callsTo("/v2/account").at(0).url, c.endpoint + "/v2/account");
    EXPECT_EQ(host_.messages().at(1), c.mode);
  }
}

TEST_F(BrokerLoginTest, AnyOtherAccountTypeRefusesTheLoginBeforeAnyRequest) {
  // Each of these once selected the live account.
  for (const char* type : {"Dem", "Demo ", "paper-account", "", "Rea1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(type ? type : "(null)");
    host_.clearCalls();
    host_.clearMessages();
    char account[1024] = "untouched";
    EXPECT_EQ(login(type, account), 0);
    EXPECT_STREQ(account, "untouched");
    ASSERT_EQ(host_.messages().size(), 2u);
    EXPECT_EQ(host_.messages()[0], "Login failed.");
    EXPECT_EQ(host_.messages()[1], std::string("Unknown account type \"") + (type ? type : "") +
                                       "\": Demo (or Paper) selects the paper account, Real (or Live) the live one");
    // The type is judged before the clients are built and before anything is sent, so a mistyped
    // type cannot reach either account.
    EXPECT_TRUE(host_.calls().empty());
    EXPECT_FALSE(context().client);
  }
}

TEST_F(BrokerLoginTest, RefusedAccountTypeKeepsTheEarlierLoginsClients) {
  ASSERT_EQ(login("Demo"), 1);
  const KavoryClient* client = context().client.get();
  EXPECT_EQ(login("Reel"), 0);
  EXPECT_EQ(context().client.get(), client);
  EXPECT_EQ(context().client->baseUrl(), testing::kPaper);
}

TEST_F(BrokerLoginTest, BasicPlanIsAnnounced) {
  settings().paidDataPlan = false;
  ASSERT_EQ(login("Demo"), 1);
  EXPECT_EQ(host_.messages().at(0), "Use Kavory Basic Market Data");
}

TEST_F(BrokerLoginTest, SecondLoginWithTheSameKeyKeepsTheServices) {
  ASSERT_EQ(login("Demo"), 1);
  const KavoryClient* client = context().client.get();
  const Throttler* throttler = context().throttler.get();
  context().client->marketOpen = false;
  host_.clearMessages();
  ASSERT_EQ(login("Demo"), 1);
  EXPECT_EQ(context().client.get(), client);
  EXPECT_EQ(context().throttler.get(), throttler);
  EXPECT_FALSE(context().client->marketOpen);
  // No data plan message this time: it does not come back when the clients are kept, whereas the
  // mode and the account are shown again.
  EXPECT_EQ(host_.messages(), (Messages{"Paper mode", "Account PA12345"}));
}

TEST_F(BrokerLoginTest, SameKeyWithTheOtherAccountTypeReachesTheOtherEndpoint) {
  ASSERT_EQ(login("Demo"), 1);
  const Throttler* throttler = context().throttler.get();
  host_.clearCalls();
  host_.clearMessages();
  ASSERT_EQ(login("Real"), 1);
  EXPECT_EQ(callsTo("/v2/account").at(0).url, testing::kLive + "/v2/account");
  EXPECT_EQ(context().client->baseUrl(), testing::kLive);
  EXPECT_EQ(context().throttler.get(), throttler);  // same key, same budget
  EXPECT_EQ(host_.messages(), (Messages{"Use Kavory Pro Market Data", "Live mode", "Account PA12345"}));
}

TEST_F(BrokerLoginTest, AnotherKeyRebuildsClientsAndThrottler) {
  ASSERT_EQ(login("Demo"), 1);
  const std::string other = key_ + "B";
  char account[1024];
  ASSERT_EQ(BrokerLogin(other.c_str(), "S2", "Demo", account), 1);
  EXPECT_EQ(context().client->apiKey(), other);
  // The throttler's name ends in the key, so another key means another throttler, while a change
  // of account type or secret leaves it alone.
  EXPECT_EQ(context().throttler->name(), "KavoryThrottler" + other);
  EXPECT_NE(callsTo("/v2/account").back().header.find("KVRY-API-SECRET-KEY:S2"), std::string::npos);
}

TEST_F(BrokerLoginTest, AnotherSecretForTheSameKeyIsTheOneSent) {
  // A mistyped secret can be corrected by logging in again, and a wrong secret does not pass on
  // the strength of an earlier login.
  host_.clearRules();
  host_.reply("GET", "/v2/orders?status=all", "[]");
  // The reply depends on the secret in the request header, so a login that went on sending an
  // earlier secret would get the wrong answer here.
  host_.onCall("GET", "/v2/account", [](const testing::HttpCall& call) {
    return call.header.find("KVRY-API-SECRET-KEY:RIGHT") != std::string::npos
               ? testing::HttpReply{testing::kAccountReply}
               : testing::HttpReply{R"({"code":40110000,"message":"request is not authorized"})"};
  });
  char account[1024];
  EXPECT_EQ(BrokerLogin(key_.c_str(), "WRONG", "Demo", account), 0);
  const Throttler* throttler = context().throttler.get();
  EXPECT_EQ(BrokerLogin(key_.c_str(), "RIGHT", "Demo", account), 1);
  EXPECT_EQ(context().throttler.get(), throttler);  // same key, same budget
  // A wrong secret after a good one must fail again, which shows that the account is asked for
  // anew with the secret just given.
  EXPECT_EQ(BrokerLogin(key_.c_str(), "WRONG", "Demo", account), 0);
  EXPECT_EQ(BrokerLogin(key_.c_str(), "RIGHT", "Demo", account), 1);
  EXPECT_NE(context().dataClient, nullptr);
}

TEST_F(BrokerLoginTest, FailedAccountRequestShowsBothMessagesAndAllowsAnotherTry) {
  host_.clearRules();
  host_.reply("GET", "/v2/orders?status=all", "[]");
  // Two replies for one address are given out in turn: the refusal to the first login, the account
  // to the second.
  host_.on("GET", "/v2/account",
           {testing::HttpReply{R"({"code":40110000,"message":"request is not authorized"})"},
            testing::HttpReply{testing::kAccountReply}});
  char account[1024] = "untouched";
  EXPECT_EQ(login("Demo", account), 0);
  EXPECT_STREQ(account, "untouched");
  EXPECT_EQ(host_.messages(),
            (Messages{"Use Kavory Pro Market Data", "Paper mode", "Login failed.", "request is not authorized"}));
  EXPECT_TRUE(context().client);
  EXPECT_EQ(login("Demo", account), 1);
}

TEST_F(BrokerLoginTest, TransferFailureIsShownWithItsText) {
  host_.clearRules();
  host_.reply("GET", "/v2/orders?status=all", "[]");
  // An empty body with a negative number stands for a transfer that failed; the text shown has to
  // come from that number, as there is no message to read.
  host_.on("GET", "/v2/account", testing::HttpReply{"", -4});
  EXPECT_EQ(login("Demo"), 0);
  EXPECT_EQ(host_.messages().back(), "Host could not be resolved");
}

TEST_F(BrokerLoginTest, SharedBlockThatCannotBeCreatedFailsTheLoginWithItsText) {
  char account[1024] = "untouched";
  // A key that is no valid block name: the throttler's block cannot be created.
  EXPECT_EQ(BrokerLogin("bad/key", "SECRET", "Demo", account), 0);
  // One message alone: the login ends before the data plan and the mode are announced, and without
  // the usual "Login failed."
  ASSERT_EQ(host_.messages().size(), 1u);
  EXPECT_EQ(host_.messages()[0].rfind("Failed to create shm. err=", 0), 0u) << host_.messages()[0];
  EXPECT_FALSE(context().client);
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(BrokerLoginTest, FractionalLotAmountOutsideZeroToOneIsReplacedWithTheValueRead) {
  // The range is open at 0 and closed at 1: 1.0 and 0.25 are kept, 0.0 and 2.5 are replaced by 1.
  // NaN compares false with any bound and must still count as outside.
  const struct {
    double configured;
    const char* shown;  // nullptr: taken as it is, no message
  } cases[] = {{2.5, "2.500000"}, {1.0, nullptr},      {0.25, nullptr},
               {0.0, "0.000000"}, {-0.5, "-0.500000"}, {std::nan(""), "nan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // Set anew for each case, because a login that refused the value before has put 1 in its
    // place.
    settings().fractionalLotAmount = c.configured;
    host_.clearMessages();
    ASSERT_EQ(login("Demo"), 1);
    EXPECT_EQ(settings().fractionalLotAmount, c.shown ? 1.0 : c.configured);
    const Messages& shown = host_.messages();
    if (!c.shown) {
      for (const std::string& text : shown) EXPECT_EQ(text.find("Fractional"), std::string::npos) << text;
      continue;
    }
    // The notice comes just before the account message, which ends this login, hence the last
    // entry but one.
    EXPECT_EQ(shown.at(shown.size() - 2),
              "Fractional qty disabled. Invalid config: KavoryFractionalLotAmount=" + std::string(c.shown) +
                  " is outside (0, 1], above 0 and at most 1; 1 is used");
  }
}

TEST_F(BrokerLoginTest, AccountNumberIsCopiedAsPlainTextAndCut) {
  const std::string longNumber(1500, '7');
  // The first number would be mangled if it were used as a printf format; the second is longer
  // than the buffer.
  for (const std::string& number : {std::string("A%s%d%n"), longNumber}) {
    host_.clearRules();
    host_.reply("GET", "/v2/orders?status=all", "[]");
    host_.reply("GET", "/v2/account", R"({"account_number":")" + number + R"("})");
    char account[1024];
    // With no zero bytes in the buffer beforehand, a copy that forgot its terminator would show up
    // in the comparison.
    std::memset(account, 'x', sizeof account);
    ASSERT_EQ(login("Demo", account), 1);
    // 1023 characters and the zero fill the 1024 bytes: 1500 sevens come back as 1023, the 7
    // characters of the first number unchanged.
    EXPECT_EQ(std::string(account), number.substr(0, 1023));
  }
}

TEST_F(BrokerLoginTest, LoginResetsTheOrderAndPriceState) {
  PluginContext& ctx = context();
  static char asset[] = "AAPL";
  // The values set here differ from those expected after the login, so a member the login did not
  // touch fails its check. The trade is the exception, as it has to stay.
  ctx.orderText = "X";
  ctx.timeInForce = TimeInForce::gtc;
  ctx.nextOrderLotAmount = 0.5;
  ctx.symbolList = "AAPL";
  ctx.seenAssets.insert(asset);
  settings().priceType = 2;
  settings().adjustment = 1;
  ctx.trades[7] = TradeRecord{};
  ASSERT_EQ(login("Demo"), 1);
  EXPECT_EQ(ctx.orderText, "");
  EXPECT_EQ(ctx.timeInForce, TimeInForce::fok);
  EXPECT_FALSE(ctx.nextOrderLotAmount);
  EXPECT_EQ(ctx.symbolList, "");
  EXPECT_TRUE(ctx.seenAssets.empty());
  EXPECT_EQ(settings().priceType, 0);
  EXPECT_EQ(settings().adjustment, 3);
  EXPECT_EQ(ctx.trades.count(7), 1u);  // trades outlive logins
}

TEST_F(BrokerLoginTest, LoginAppliesTheLogSettings) {
  settings().logLevel = INFO;
  settings().logType = logtype::kAccount;
  ASSERT_EQ(login("Demo"), 1);
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto written = lines(files[0]);
  bool paper = false;
  for (const std::string& line : written) {
    paper = paper || line.find("| INFO | Paper mode") != std::string::npos;
    EXPECT_EQ(line.find("DEBUG"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  EXPECT_TRUE(paper);
}

TEST_F(BrokerLoginTest, LoginLogsWhatTheSettingsFilesHeldThatCouldNotBeUsed) {
  settings().logLevel = WARNING;
  settings().warnings = {"KavoryIdleWait = \"x\" is neither 0 nor 1; the default 1 is used"};
  ASSERT_EQ(login("Demo"), 1);
  settings().warnings.clear();
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  bool warned = false;
  for (const std::string& line : lines(files[0])) {
    warned = warned || line.find("| WARNING | KavoryIdleWait = \"x\" is neither 0 nor 1") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(BrokerLoginTest, LogoutWithoutStreamDoesNothing) {
  settings().logLevel = TRACE;
  ASSERT_EQ(login("Demo"), 1);
  // Closed before the files are listed, so that a line from the logout would need a file to be
  // opened again.
  pluginLog().close();
  const auto before = logFiles();
  host_.clearCalls();
  host_.clearMessages();
  EXPECT_EQ(BrokerLogin(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(host_.calls().empty());
  EXPECT_TRUE(host_.messages().empty());
  EXPECT_EQ(logFiles(), before);  // not even a log line
  EXPECT_TRUE(context().client);
}

// Adds a fake stream that is put into the context before the login or logout under test. The log
// belongs to the fixture, so it collects the events of each stream installed during a case.
class StreamLoginTest : public BrokerLoginTest {
 protected:
  testing::FakeStream& installStream(StreamState state = StreamState::Closed) {
    return testing::installFakeStream(streamLog_, state);
  }
  testing::FakeStream::Log streamLog_;
};

TEST_F(StreamLoginTest, LoginOpensTheStreamOnTheFeedOfThePlan) {
  for (bool paid : {true, false}) {
    settings().paidDataPlan = paid;
    // A new closed stream for each plan; the log carries on, so the check below looks at its last
    // event.
    installStream();
    ASSERT_EQ(login("Demo"), 1);
    EXPECT_EQ(streamLog_.url, testing::kStream + (paid ? "/v2/sip" : "/v2/iex"));
    EXPECT_EQ(streamLog_.key, key_);
    EXPECT_EQ(streamLog_.secret, "SECRET");
    EXPECT_EQ(streamLog_.events.back(), "open");
  }
}

TEST_F(StreamLoginTest, StreamThatCannotOpenDoesNotStopTheLogin) {
  installStream().opens = false;
  ASSERT_EQ(login("Demo"), 1);
  EXPECT_EQ(host_.messages(),
            (Messages{"Use Kavory Pro Market Data", "Paper mode",
                      "Unable to open Kavory websocket. Prices will be pulled from REST API.", "Account PA12345"}));
  EXPECT_TRUE(context().stream);
}

TEST_F(StreamLoginTest, LogoutUnsubscribesEverySymbolAndClosesForGood) {
  testing::FakeStream& stream = installStream(StreamState::Authenticated);
  for (const char* s : {"AAPL", "MSFT", "SPY"}) stream.subscribe(s, false);
  streamLog_.events.clear();
  EXPECT_EQ(BrokerLogin(nullptr, nullptr, nullptr, nullptr), 0);
  // One request names all the symbols, and it has to go out before the close, while the stream can
  // still carry it.
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"unsubscribe AAPL,MSFT,SPY", "close by user"}));
  EXPECT_TRUE(stream.subscribedSymbols().empty());
  EXPECT_EQ(stream.state(), StreamState::ClosedByUser);
}

TEST_F(StreamLoginTest, LogoutOfAStreamThatIsNotAuthenticatedOnlyCloses) {
  testing::FakeStream& stream = installStream(StreamState::Opening);
  EXPECT_EQ(BrokerLogin(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(streamLog_.events, (std::vector<std::string>{"close by user"}));
  EXPECT_EQ(stream.state(), StreamState::ClosedByUser);
}

}  // namespace
}  // namespace kavory
