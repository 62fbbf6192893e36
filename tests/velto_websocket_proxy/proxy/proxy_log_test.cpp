// The proxy's log file: where it is, what each level lets in, and how lines look.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include "broadcast_server.h"
#include "proxy_fixture.h"
#include "proxy_log.h"
#include "tests/support/numbered_lines.h"

namespace velto::websocket::testing {
namespace {

using ProxyLogTest = ProxyTest;

using kavory::testing::linesOf;

TEST_F(ProxyLogTest, TheLevelDecidesWhatReachesTheFile) {
  startSimulator();
  struct Case {
    std::vector<std::string> args;
    bool proxyMessages;
    bool traffic;  // a line per received fragment
  };
  const Case cases[] = {{{}, true, false},
                        {{"-l", "info"}, true, false},
                        {{"-l", "debug"}, true, true},
                        {{"-l", "WARNING"}, false, false},
                        {{"-l", "off"}, false, false},
                        {{"-l", "Trace"}, true, true}};
  for (const Case& c : cases) {
    const std::string level = c.args.empty() ? "default" : c.args[1];
    std::filesystem::remove(proxyLogPath(dir));
    {
      auto proxy = startProxy(c.args);
      Client client;
      ASSERT_NE(client.registerWithProxy(), 0u) << level;
      const unsigned ws = client.openWebsocket(sim->streamUrl());
      ASSERT_NE(ws, 0u) << level;
      ASSERT_EQ(sim->sendToAll("tick"), 1) << level;
      ASSERT_EQ(firstWord(client.ask("frame " + std::to_string(ws) + " tick 10000")), "ok") << level;
    }
    const std::string text = log();
    EXPECT_EQ(text.find("Register client") != std::string::npos, c.proxyMessages) << level;
    EXPECT_EQ(text.find("Websocket connected.") != std::string::npos, c.proxyMessages) << level;
    EXPECT_EQ(text.find("] U: ") != std::string::npos, c.proxyMessages) << level;
    EXPECT_EQ(text.find("<-- (4, 0) tick") != std::string::npos, c.traffic) << level;
    if (level == "off") {
      EXPECT_EQ(text, "") << "nothing at all is written";
    }
    // libwebsockets' info and debug lines come only with the levels that ask for them.
    EXPECT_EQ(text.find("] I: ") != std::string::npos, c.traffic) << level;
  }
}

TEST_F(ProxyLogTest, LinesCarryTheTimestampPrefixAndLongOnesAreCut) {
  startSimulator();
  auto proxy = startProxy({"-l", "debug"});
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  const unsigned ws = client.openWebsocket(sim->streamUrl());
  ASSERT_NE(ws, 0u);
  const std::string text(1000, 'q');
  ASSERT_EQ(sim->sendToAll(text), 1);
  ASSERT_EQ(firstWord(client.ask("frame " + std::to_string(ws) + " qqq 10000")), "ok");
  ASSERT_TRUE(waitForLog("<-- (1000, 0) qqq"));

  static const std::regex prefix(R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{4}\] U: )");
  bool sawRegister = false, sawData = false;
  for (const std::string& line : linesOf(log())) {
    std::smatch match;
    if (!std::regex_search(line, match, prefix)) continue;
    const std::string message = line.substr(match.length()) + "\n";
    if (message.rfind("Register client", 0) == 0) sawRegister = true;
    if (message.rfind("<-- (1000, 0) ", 0) == 0) {
      sawData = true;
      EXPECT_EQ(message.size(), 255u);
      EXPECT_EQ(message, "<-- (1000, 0) " + std::string(251 - 14, 'q') + "...\n");
    }
  }
  EXPECT_TRUE(sawRegister);
  EXPECT_TRUE(sawData);
  // The start line leaves the prefix alone on its line.
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\] U: \n\nVeltoWebsocketProxy started\. PID=\d+\n\n)")));
}

TEST_F(ProxyLogTest, TheFileIsFoundHereOrTwoLevelsUpOrNotAtAll) {
  struct Case {
    const char* workingDir;  // relative to the scratch directory, which has Log/
    const char* logFile;     // where the lines go; nullptr: nowhere
  };
  const Case cases[] = {
      {".", "Log/WebsocketProxy.log"},
      {"a/b", "Log/WebsocketProxy.log"},  // ../../Log
      {"c/d/e", nullptr},                 // c/Log does not exist
  };
  for (const Case& c : cases) {
    const std::string workingDir = dir.make(c.workingDir);
    std::filesystem::remove(proxyLogPath(dir));
    ProxyProcess proxy(proxyOptions(workingDir));
    Client client;
    ASSERT_NE(client.registerWithProxy(), 0u) << c.workingDir << ": the proxy serves with or without a log";
    proxy.signal(SIGINT);
    proxy.waitExit(Millis(5000));
    if (c.logFile != nullptr) {
      EXPECT_NE(readFile(dir.path() + "/" + c.logFile).find("Register client"), std::string::npos) << c.workingDir;
    } else {
      EXPECT_EQ(proxy.console(), "Failed to open log ../../Log/WebsocketProxy.log 2\nVeltoWebsocketProxy Started.\n");
    }
  }
}

TEST_F(ProxyLogTest, AFloodOfDataKeepsTheLogWithinItsBound) {
  // At "debug" every received fragment is a line: a stream much busier than the brokerage's
  // passes the bound within seconds (within a minute under Wine), and the log must
  // still hold no more than the two files, each within the bound, each beginning and ending
  // with a whole line. (Later switches, which replace the older file, are the unit test's.)
  BroadcastServer server;
  ASSERT_TRUE(server.start());
  auto proxy = startProxy({"-l", "debug"});
  Client client;
  ASSERT_NE(client.registerWithProxy(), 0u);
  // The flooding server greets nobody: nothing to authenticate.
  ASSERT_NE(client.openWebsocket("ws://127.0.0.1:" + std::to_string(server.port()) + "/v2/iex", false), 0u);
  ASSERT_TRUE(waitUntil(Millis(10000), [&] { return server.connections() == 1; }));

  const std::string current = proxyLogPath(dir), aside = current + ".1";
  const std::string quote(200, 'q');
  bool movedAside = false;  // and the new file has grown well past its first lines
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (!movedAside && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(server.broadcast(quote), 1u);
    // Either file may be missing for the moment of a switch.
    std::error_code missing;
    const std::uintmax_t currentSize = std::filesystem::file_size(current, missing);
    if (missing) continue;
    ASSERT_LE(currentSize, kLogFileBound);
    const std::uintmax_t asideSize = std::filesystem::file_size(aside, missing);
    if (missing) continue;
    ASSERT_LE(asideSize, kLogFileBound);
    movedAside = currentSize > kLogFileBound / 8;
  }
  ASSERT_TRUE(movedAside) << "the flood did not pass the bound in time";
  proxy->signal(SIGINT);
  ASSERT_TRUE(proxy->waitExit(Millis(10000)));
  for (const std::string& path : {aside, current}) {
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.front(), '[') << path;
    EXPECT_EQ(text.back(), '\n') << path;
  }
}

}  // namespace
}  // namespace velto::websocket::testing
