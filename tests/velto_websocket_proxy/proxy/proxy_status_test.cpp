// The proxy's status line: asked for with `velto_websocket_proxy --status` beside a running
// proxy, and written to the log at its own pace.
#include <gtest/gtest.h>

#include <regex>

#include "proxy_fixture.h"

namespace velto::websocket::testing {
namespace {

// Adds to the proxy fixture a second run of the proxy program, with `--status`, and a way to pick
// single figures out of what it prints.
class ProxyStatusTest : public ProxyTest {
 protected:
  struct Answer {
    std::optional<int> status;
    std::string text;
  };
  // The program runs in the fixture's own directory, and its console is read after the wait for
  // its exit. An empty status equals neither 0 nor 1, so the callers' comparisons fail on it.
  Answer askStatus() {
    ConsoleProgram::Options options;
    options.argv = {proxyProgram(), "--status"};
    options.directory = dir.path();
    ConsoleProgram status(options);
    Answer answer;
    answer.status = status.waitExit(Millis(10000));
    answer.text = status.console();
    return answer;
  }

  // Gives the pattern's first group as a number, so the pattern must have one. Text that does not
  // match gives -1, which fails even the `>= 0.0` checks below.
  static double number(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return -1;
    return std::stod(match[1]);
  }
};

TEST_F(ProxyStatusTest, WithoutARunningProxyItSaysSoAndFails) {
  const Answer before = askStatus();
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.text, "No velto_websocket_proxy runs.\n");

  // A proxy that ended leaves nobody to answer, whoever still holds the status object.
  startSimulator();
  auto proxy = startProxy({}, {{"VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS", "200"}});
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  EXPECT_EQ(askStatus().status, 0);
  client.ask("unregister");
  // The exit is awaited before asking again, so the second answer cannot come from a proxy that is
  // still shutting down.
  ASSERT_EQ(proxy->waitExit(Millis(10000)), 0);
  const Answer after = askStatus();
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.text, "No velto_websocket_proxy runs.\n");
}

TEST_F(ProxyStatusTest, TheLineShowsClientsWebsocketsTrafficAndTheSlowestClient) {
  startSimulator();
  auto proxy = startProxy();
  Client first, second;
  ASSERT_NE(first.registerWithProxy(), 0u);
  ASSERT_NE(second.registerWithProxy(), 0u);
  const unsigned ws = first.openWebsocket(sim->streamUrl());
  ASSERT_NE(ws, 0u);
  // Opening the same URL gives the second client the same id, which is why the line must show one
  // websocket for two clients.
  ASSERT_EQ(second.openWebsocket(sim->streamUrl()), ws);
  const std::string id = std::to_string(ws);
  ASSERT_EQ(firstWord(first.ask("subscribe " + id + " q AAPL")), "ok");
  ASSERT_EQ(firstWord(second.ask("subscribe " + id + " q AAPL")), "ok");
  ASSERT_EQ(firstWord(second.ask("subscribe " + id + " q MSFT")), "ok");

  // The second client stops reading while frames arrive: it falls behind by all of them.
  ASSERT_EQ(second.ask("reading off"), "ok");
  const std::string frame(1000, 'q');
  // One connection is reached per send, since both clients share the proxy's websocket.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(sim->sendToAll(frame), 1);
  ASSERT_EQ(firstWord(first.ask("frame " + id + " qqq 10000")), "ok");
  const Answer answer = askStatus();
  ASSERT_EQ(second.ask("reading on"), "ok");

  ASSERT_EQ(answer.status, 0) << answer.text;
  const std::string& line = answer.text;
  // The line lists its clients by ascending process id, whichever registered first.
  const unsigned low = std::min(first.pid(), second.pid()), high = std::max(first.pid(), second.pid());
  // `rfind` at position 0 tests the beginning of the line. The expected text stops at
  // `last_frame=` because what follows varies. AAPL has two subscribers and shows `*2`; MSFT has
  // one and shows no count.
  EXPECT_EQ(line.rfind("pid=" + std::to_string(proxy->selfPid()) + " clients=2 [" + std::to_string(low) + " Kavory, " +
                           std::to_string(high) + " Kavory] websockets=1 [" + sim->streamUrl() +
                           " connected subscriptions=AAPL*2,MSFT last_frame=",
                       0),
            0u)
      << line;
  EXPECT_GE(number(line, R"(received=([0-9.]+) records/s)"), 0.0) << line;
  EXPECT_GT(number(line, R"(received=[0-9.]+ records/s ([0-9]+) bytes/s)"), 0.0) << line;
  EXPECT_GT(number(line, R"(broadcast=[0-9.]+ records/s ([0-9]+) bytes/s)"), 0.0) << line;
  // Twenty frames of 1000 bytes make 20000 bytes unread by the second client; anything the records
  // add only raises the lag.
  EXPECT_GE(number(line, R"(slowest_lag=([0-9]+) bytes)"), 20000.0) << line;
  EXPECT_NE(line.find("(pid " + std::to_string(second.pid()) + ")"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

TEST_F(ProxyStatusTest, TheLogGetsTheLineAtItsPaceWhole) {
  startSimulator();
  auto proxy = startProxy({}, {{"VELTO_PROXY_TEST_STATUS_EVERY_MS", "300"}});
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  const unsigned ws = client.openWebsocket(sim->streamUrl());
  ASSERT_NE(ws, 0u);
  for (int i = 0; i < 30; ++i) {
    const std::string symbol = "SYMBOL" + std::to_string(i);
    ASSERT_EQ(firstWord(client.ask("subscribe " + std::to_string(ws) + " q " + symbol)), "ok");
  }
  // Sorted as text, SYMBOL9 follows SYMBOL29 and SYMBOL8, so it stands last in the list, directly
  // before `last_frame=`.
  ASSERT_TRUE(waitForLog("SYMBOL9 last_frame="));
  // Longer than the log's message room, the status line still ends whole.
  const std::string text = log();
  // `[^\n]*` keeps the match within one log line, and the closing `\n` demands that its end was
  // written too.
  static const std::regex line(
      R"(\] U: Status: clients=1 \[\d+ Kavory\] websockets=1 \[[^\n]*SYMBOL9 last_frame=[^\n]* slowest_lag=[^\n]*\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, line)) << text;
  EXPECT_GT(match.length(), 300);
  // (The stream's subscription replies, which list every symbol, are cut short in the log.)
  EXPECT_EQ(match.str().find("..."), std::string::npos);
}

}  // namespace
}  // namespace velto::websocket::testing
