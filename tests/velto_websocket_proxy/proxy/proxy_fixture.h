// The fixture of the proxy's process tests: a scratch directory with a Log folder for the
// proxy to run in, a simulator, and the proxy's log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "proxy_test_support.h"

namespace velto::websocket::testing {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    dir.make("Log");
    // A proxy that another program started (a plugin under test, say) would own the machine
    // and answer this test's clients; it ends on its own once its clients left.
    std::optional<platform::ProcessId> other;
    ASSERT_TRUE(waitUntil(Millis(60000),
                          [&] {
                            other = platform::findProcessByName("velto_websocket_proxy");
                            return !other;
                          }))
        << "another velto_websocket_proxy (pid " << *other << ") serves this machine";
  }

  // Starts the sim; tests that need no websocket do without it.
  void startSimulator() {
    sim = std::make_unique<Simulator>();
    ASSERT_TRUE(sim->ready()) << "kavory_sim did not start";
  }

  std::unique_ptr<ProxyProcess> startProxy(std::vector<std::string> args = {},
                                           std::vector<std::pair<std::string, std::string>> environment = {}) {
    ProxyProcess::Options options = proxyOptions(dir.path(), std::move(args));
    options.environment = std::move(environment);
    auto proxy = std::make_unique<ProxyProcess>(options);
    // Under a loaded Wine a program can now and then end at once with status 1, before its
    // first line (Wine failing to start it, not the proxy ending). Such a start is made again
    // once, its console kept in the test's output; a proxy that ran and failed is not. The
    // console's first line tells the two apart at every log level (the log may hold nothing).
    const auto consoleStarted = [&] {
      return proxy->console().find("VeltoWebsocketProxy Started.") != std::string::npos;
    };
    if (underWine() &&
        !waitUntil(Millis(15000), [&] { return consoleStarted() || proxy->waitExit(Millis(0)).has_value(); })) {
      return proxy;
    }
    if (underWine() && !consoleStarted() && proxy->waitExit(Millis(0)).has_value()) {
      std::fprintf(stderr, "[wine] the proxy did not start (status %d), console: %s\n", *proxy->waitExit(Millis(0)),
                   proxy->console().c_str());
      proxy = std::make_unique<ProxyProcess>(options);
    }
    return proxy;
  }

  std::string log() const { return readFile(proxyLogPath(dir)); }

  bool waitForLog(const std::string& text, Millis timeout = Millis(10000)) const {
    return waitUntil(timeout, [&] { return log().find(text) != std::string::npos; });
  }

  // Occurrences of `text` in the log.
  std::size_t countInLog(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  ProxyMachineLock machine;  // first in, last out
  ScratchDir dir;
  std::unique_ptr<Simulator> sim;
};

}  // namespace velto::websocket::testing
