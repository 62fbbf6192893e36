// The client registry: registration, heartbeats both ways, silent clients, and records the
// proxy cannot use.
#include <gtest/gtest.h>

#include <thread>

#include "proxy_fixture.h"

namespace velto::websocket::testing {
namespace {

using ProxyClientsTest = ProxyTest;

TEST_F(ProxyClientsTest, RegisterAnswersWithTheProxyPidAgainAndAgain) {
  auto proxy = startProxy();
  Client client;
  ASSERT_EQ(client.registerWithProxy(), static_cast<unsigned>(proxy->selfPid()));
  EXPECT_EQ(client.ask("register Kavory"), "ok " + std::to_string(proxy->selfPid()));
  EXPECT_TRUE(waitForLog("Register client " + std::to_string(client.pid()) + " connected, name: Kavory\n"));
  EXPECT_EQ(countInLog("Register client " + std::to_string(client.pid())), 2u);
  // Still one entry: leaving once empties the registry.
  EXPECT_EQ(client.ask("unregister"), "ok");
  EXPECT_TRUE(waitForLog("Last client disconnected. Shuting down...\n"));
}

TEST_F(ProxyClientsTest, TheProxyHeartbeatsWhenItHasBeenQuietForHalfASecond) {
  auto proxy = startProxy();
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2700));
  const auto gaps = words(client.ask("heartbeat-gaps"));
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_GE(std::stoi(gaps[1]), 3) << "heartbeats seen";
  // Gaps are measured where the records arrive, a few milliseconds apart from where they
  // leave; a proxy that heartbeats without the half second of quiet shows gaps far shorter.
  EXPECT_GT(std::stoi(gaps[2]), 450) << "shortest gap, ms";
}

TEST_F(ProxyClientsTest, ASilentClientIsDroppedAndItsWebsocketsReleased) {
  startSimulator();
  // Under Wine a program's start and a first connection take seconds, during which the clients
  // must not count as silent yet.
  auto proxy = startProxy({}, {{"VELTO_PROXY_TEST_CLIENT_SILENCE_MS", underWine() ? "6000" : "1500"},
                               {"VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS", "60000"}});
  Client silent, talking;
  ASSERT_NE(silent.registerWithProxy(), 0u);
  ASSERT_NE(talking.registerWithProxy(), 0u);
  const unsigned ws = silent.openWebsocket(sim->streamUrl());
  ASSERT_NE(ws, 0u);
  ASSERT_EQ(talking.openWebsocket(sim->streamUrl()), ws);
  ASSERT_EQ(silent.ask("subscribe " + std::to_string(ws) + " q AAPL,MSFT"), "ok 0");
  ASSERT_EQ(firstWord(talking.ask("subscribe " + std::to_string(ws) + " q MSFT")), "ok");

  EXPECT_EQ(silent.ask("heartbeats off"), "ok");
  EXPECT_TRUE(waitForLog("Client " + std::to_string(silent.pid()) + " heartbeat lost\n"));
  EXPECT_TRUE(waitForLog("WS client " + std::to_string(silent.pid()) + " removed from ws id=" + std::to_string(ws)));
  // The dropped client's symbols end with it, but for those another client streams.
  EXPECT_TRUE(waitForLog(R"(--> {"action":"unsubscribe","quotes":["AAPL"]})"));
  EXPECT_EQ(log().find("Client " + std::to_string(talking.pid()) + " heartbeat lost"), std::string::npos);
  EXPECT_EQ(sim->streamConnections(), 1u) << "the other client still uses the connection";
  EXPECT_EQ(countInLog("Last client disconnected"), 0u);

  EXPECT_EQ(talking.ask("heartbeats off"), "ok");
  EXPECT_TRUE(waitForLog("Client " + std::to_string(talking.pid()) + " heartbeat lost\n"));
  EXPECT_TRUE(waitForLog("Last client disconnected. Stop heartbeating...\n"));
  EXPECT_TRUE(waitUntil(Millis(10000), [&] { return sim->streamConnections() == 0; }));
}

// Records come from other processes: each is looked at only as far as it is long.
TEST_F(ProxyClientsTest, RecordsTheProxyCannotUseAreSkippedAndAnsweredWhereTheyCanBe) {
  auto proxy = startProxy();
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  struct Case {
    const char* record;  // raw TYPE LENGTH [OFFSET=VALUE]...
    const char* reply;
    const char* logged;
  };
  const Case cases[] = {
      {"12 6", "ok 0", "Unknown msg, type=12\n"},
      {"2 10", "ok 2", "Malformed msg, type=2, length=10\n"},              // an Open shorter than its layout
      {"5 24 6=1 10=5000", "ok 2", "Malformed msg, type=5, length=24\n"},  // a Send announcing more than it has
      {"8 300 262=1 266=4000", "ok 2", "Malformed msg, type=8, length=300\n"},
      {"3 3", "ok 0", "Malformed msg, length=3\n"},                   // not even a header
      {"0 298", "ok 1", "name: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"},  // a name without terminator stops at its field
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.ask(std::string("raw ") + c.record), c.reply) << c.record;
    EXPECT_TRUE(waitForLog(c.logged)) << c.record;
  }
  EXPECT_EQ(client.ask("register Kavory"), "ok " + std::to_string(proxy->selfPid()));
  EXPECT_TRUE(proxy->running());
}

TEST_F(ProxyClientsTest, ARequestReservedButNeverWrittenIsPassedOverAndTheOthersAreServed) {
  // A client killed between reserving its record and writing it would hold back every request
  // behind it until the ring came round.
  auto proxy = startProxy();
  Client served;
  ASSERT_NE(served.registerWithProxy(), 0u);
  Client ended;
  ASSERT_EQ(ended.ask("attach"), "ok");
  ASSERT_EQ(ended.ask("reserve 64"), "ok");
  EXPECT_EQ(served.ask("register Kavory"), "ok " + std::to_string(proxy->selfPid()));
  EXPECT_TRUE(waitForLog("was reserved and not written for"));
  EXPECT_EQ(served.ask("register Kavory"), "ok " + std::to_string(proxy->selfPid()));  // and in step again
}

}  // namespace
}  // namespace velto::websocket::testing
