/*
 * Checks that BrokerOpen names the plugin, returns interface version 2, stores the host's
 * callbacks and drops the log file of an earlier open, and that BrokerHTTP stores the four HTTP
 * functions. Both write into the one context(), which the tests read back; log files are opened by
 * the first line logged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "plugin/core/broker_interface.h"
#include "plugin/core/plugin_context.h"
#include "plugin/log/plugin_log.h"
#include "tests/plugin/core/log_dir_fixture.h"
#include "tests/support/fake_host.h"

namespace kavory {
namespace {

class BrokerOpenTest : public testing::HostDirTest {};

TEST_F(BrokerOpenTest, NamesThePluginAndReturnsTheInterfaceVersion) {
  char name[32];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(BrokerOpen(name, testing::FakeHost::errorFn(), testing::FakeHost::progressFn()), 2);
  EXPECT_STREQ(name, "Kavory");
  EXPECT_EQ(name[7], 'x');  // six letters and the zero, nothing beyond
  EXPECT_EQ(context().host.error, testing::FakeHost::errorFn());
  EXPECT_EQ(context().host.progress, testing::FakeHost::progressFn());
}

TEST_F(BrokerOpenTest, ALogThatCannotBeOpenedIsShownInTheHostsWindow) {
  testing::FakeHost host;
  host.install();
  char name[32];
  BrokerOpen(name, testing::FakeHost::errorFn(), testing::FakeHost::progressFn());
  // The file is opened by the first line logged and not by BrokerOpen, so taking the folder away
  // in between makes that line fail.
  std::filesystem::remove_all(dir_ / "Log");
  pluginLog().setLevel(INFO);
  log(INFO, logtype::kAll, "nowhere to go\n");
  pluginLog().setLevel(OFF);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].rfind("Failed to open log ./Log/Kavory_", 0), 0u) << host.messages()[0];
}

TEST_F(BrokerOpenTest, SecondOpenStartsANewLogFile) {
  char name[32];
  BrokerOpen(name, nullptr, nullptr);
  pluginLog().setLevel(INFO);
  log(INFO, logtype::kAll, "first session\n");
  const std::string first = pluginLog().currentPath();
  BrokerOpen(name, nullptr, nullptr);
  // The second open let go of the first file; the next line starts another one, so each file ends
  // up with a single line.
  EXPECT_EQ(pluginLog().currentPath(), "");
  log(INFO, logtype::kAll, "second session\n");
  const std::string second = pluginLog().currentPath();
  EXPECT_NE(first, second);
  EXPECT_EQ(lines(first).size(), 1u);
  EXPECT_EQ(lines(second).size(), 1u);
  pluginLog().setLevel(OFF);
  pluginLog().close();
}

TEST(BrokerHTTP, StoresAndReplacesTheHostFunctions) {
  using testing::FakeHost;
  BrokerHTTP(FakeHost::sendFn(), FakeHost::statusFn(), FakeHost::resultFn(), FakeHost::freeFn());
  EXPECT_EQ(context().host.send, FakeHost::sendFn());
  EXPECT_EQ(context().host.status, FakeHost::statusFn());
  EXPECT_EQ(context().host.result, FakeHost::resultFn());
  EXPECT_EQ(context().host.free, FakeHost::freeFn());
  // Nulls are stored like any other value, which also leaves none of the fake functions behind.
  BrokerHTTP(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(context().host.send, nullptr);
}

}  // namespace
}  // namespace kavory
