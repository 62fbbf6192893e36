// velto_host as a program, driving the fake plugins: the calling order, missing entry points, the
// secret, Ctrl-C, and where it finds the plugin and its commands.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace velto::host {
namespace {

using kavory::testing::ChildOptions;
using kavory::testing::ChildProcess;
using kavory::testing::Streams;

// Runs the host as a child process against a plugin library and judges it by its exit code and
// captured output alone. The helpers reduce that output to its JSON lines, either as short entries
// compared in order or as one raw line to search. One loopback server, shared by the suite,
// answers the plugin's request. This value goes out in a request header, comes back in the echoed
// reply and is also reported outright by the plugin, so the host has to mask it in both places.
constexpr const char* kSecret = "TOPSECRET42";

// Both outputs collected, with `environment` on top of the test's own.
ChildOptions captured(std::map<std::string, std::string> environment = {}) {
  return {.streams = Streams::capture, .environment = std::move(environment)};
}

// The output lines that start with '{' (the JSON lines).
std::vector<std::string> jsonLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    // The empty check comes first because front() on an empty string is undefined.
    if (!line.empty() && line.front() == '{') lines.push_back(line);
  }
  return lines;
}

// Each JSON line as "cmd ok" or, for a plugin message, "message: text".
std::vector<std::string> summary(const std::string& output) {
  std::vector<std::string> lines;
  for (const auto& line : jsonLines(output)) {
    rapidjson::Document document;
    document.Parse(line.c_str());
    if (document.HasParseError() || !document.IsObject()) {
      // A broken line becomes an entry of its own, so the comparison with the expected list fails
      // and shows it.
      lines.push_back("not json: " + line);
    } else if (std::string(document["cmd"].GetString()) == "message") {
      lines.push_back(std::string("message: ") + document["text"].GetString());
    } else {
      // For example, {"cmd":"open","ok":true} becomes "open ok". RapidJSON asserts on a missing
      // member, so a line without "cmd" or "ok" stops the test program here.
      lines.push_back(std::string(document["cmd"].GetString()) + (document["ok"].GetBool() ? " ok" : " failed"));
    }
  }
  return lines;
}

// Gives the first JSON line that contains `part`, searched as raw text, so `part` must carry the
// host's exact spacing and escapes. Without a match the result is empty, and a find() on it yields
// npos, which fails the caller's EXPECT_NE.
std::string lineOf(const std::string& output, const std::string& part) {
  for (const auto& line : jsonLines(output)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

class HostProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChildProcess("/usr/bin/python3", {VELTO_HOST_TEST_DIR "/loopback_server.py"}, captured());
    // The server's first output line is its port. Waiting for the line feed ensures that the
    // number is complete before it is cut out below.
    ASSERT_TRUE(server_->waitForOutput("\n", std::chrono::seconds(20))) << server_->errors();
    base_ = "http://127.0.0.1:" + server_->output().substr(0, server_->output().find('\n'));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static ChildProcess* server_;
  static std::string base_;
};

ChildProcess* HostProcessTest::server_ = nullptr;
std::string HostProcessTest::base_;

TEST_F(HostProcessTest, CallsInTheHostsOrderAndReportsMissingEntryPoints) {
  ChildProcess host(
      VELTO_HOST_PATH,
      {"--plugin", FAKE_PLUGIN_LOGIN_PATH, "--json", std::string("login KEY ") + kSecret + " Demo", "time"},
      captured({{"FAKE_PLUGIN_URL", base_ + "/echo"}}));
  EXPECT_EQ(host.wait(), 1) << host.errors();  // "time" failed
  const std::string output = host.output();
  // The plugin reports from inside each call, so its messages stand before the result line of the
  // command that made the call. Entry 4 is copied from the actual output, because the reply's text
  // varies; the size check keeps a short output from being indexed past its end.
  const std::vector<std::string> expected = {
      "message: fake: BrokerOpen",
      "message: fake: BrokerHTTP",
      "open ok",
      "message: fake: BrokerLogin KEY Demo",
      summary(output).size() > 4 ? summary(output)[4] : "",  // the reply, checked below
      "message: fake: the secret is ***",
      "login ok",
      "time failed",
      "message: fake: BrokerLogin logout",
      "logout ok",
  };
  EXPECT_EQ(summary(output), expected) << output;
  // The reply is JSON carried inside a JSON string, so its quotes appear in the raw line as \" and
  // need a second level of escaping here.
  EXPECT_NE(lineOf(output, "fake: status ").find("\\\"KVRY-API-SECRET-KEY\\\": \\\"***\\\""), std::string::npos)
      << output;
  EXPECT_NE(lineOf(output, "\"cmd\":\"open\"").find("\"name\":\"Fake\",\"version\":2"), std::string::npos);
  EXPECT_NE(lineOf(output, "\"cmd\":\"login\"").find("\"account\":\"FAKE-ACCOUNT-1\""), std::string::npos);
  EXPECT_NE(lineOf(output, "\"cmd\":\"time\"").find("\"error\":\"the plugin does not export BrokerTime\""),
            std::string::npos);
  // No logout command was given: the host logs out by itself when it ends, and marks the line so.
  EXPECT_NE(lineOf(output, "\"cmd\":\"logout\"").find("\"atExit\":true"), std::string::npos);
}

TEST_F(HostProcessTest, NeverPrintsTheSecret) {
  // The second mode only sets a time limit, which leaves the output in its plain text form, so
  // both forms are searched.
  for (const char* mode : {"--json", "--timeout=30"}) {
    ChildProcess host(VELTO_HOST_PATH,
                      {"--plugin", FAKE_PLUGIN_LOGIN_PATH, mode, std::string("login KEY ") + kSecret + " Demo",
                       std::string("login refused ") + kSecret + " demo", "logout"},
                      captured({{"FAKE_PLUGIN_URL", base_ + "/echo"}}));
    host.wait();
    // The error stream counts too. The "refused" login reports the secret before it fails, which
    // covers the failing path as well.
    const std::string everything = host.output() + host.errors();
    EXPECT_EQ(everything.find(kSecret), std::string::npos) << everything;
    EXPECT_NE(everything.find("KVRY-API-SECRET-KEY"), std::string::npos) << everything;  // the reply was shown
  }
}

TEST_F(HostProcessTest, PluginWithoutEntryPointsStillLoads) {
  ChildProcess host(VELTO_HOST_PATH, {"--plugin", FAKE_PLUGIN_BARE_PATH, "--json", "login KEY SECRETX Demo", "exports"},
                    captured());
  EXPECT_EQ(host.wait(), 1);
  const std::string output = host.output();
  // A failed login does not stop the commands after it, and brings no logout at the end. The extra
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(summary(output), (std::vector<std::string>{"open ok", "login failed", "exports ok"})) << output;
  const std::string open = lineOf(output, "\"cmd\":\"open\"");
  EXPECT_NE(open.find("the plugin does not export BrokerOpen"), std::string::npos) << open;
  EXPECT_NE(open.find("the plugin does not export BrokerHTTP"), std::string::npos) << open;
  EXPECT_NE(lineOf(output, "\"cmd\":\"login\"").find("\"error\":\"the plugin does not export BrokerLogin\""),
            std::string::npos);
}

TEST_F(HostProcessTest, CtrlCAbortsTheWaitEndsTheCommandsAndLogsOut) {
  ChildProcess host(VELTO_HOST_PATH,
                    {"--plugin", FAKE_PLUGIN_LOGIN_PATH, "--json", "login KEY SECRETX Demo", "sleep 1"},
                    captured({{"FAKE_PLUGIN_URL", base_ + "/slow"}}));
  // The plugin reports this just before it sends its request, so the signal cannot arrive before
  // the login call has begun.
  ASSERT_TRUE(host.waitForOutput("fake: BrokerLogin KEY", std::chrono::seconds(10))) << host.output();
  host.signal(SIGINT);
  // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
  EXPECT_EQ(host.wait(std::chrono::seconds(10)), 130);
  // "sleep 1" leaves no line because the interrupt drops the remaining commands. The login still
  // counts as ok, since the plugin returns 1 even after its request was aborted.
  EXPECT_EQ(summary(host.output()),
            (std::vector<std::string>{"message: fake: BrokerOpen", "message: fake: BrokerHTTP", "open ok",
                                      "message: fake: BrokerLogin KEY Demo", "message: fake: aborted",
                                      "message: fake: the secret is ***", "login ok",
                                      "message: fake: BrokerLogin logout", "logout ok"}))
      << host.output();
}

TEST_F(HostProcessTest, FindsThePluginAndTheScriptFromTheHostDirectory) {
  // The process id keeps test programs running at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velto_host_dir_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "Plugin");
  std::filesystem::copy_file(FAKE_PLUGIN_LOGIN_PATH, dir / "Plugin" / "Kavory.so",
                             std::filesystem::copy_options::overwrite_existing);
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before the host starts.
  std::ofstream(dir / "session.txt") << "# a comment\n\nexports\nbogus word\n";

  ChildProcess host(VELTO_HOST_PATH, {"--dir", dir.string(), "--script", (dir / "session.txt").string()}, captured());
  EXPECT_EQ(host.wait(), 1);  // "bogus" failed
  const std::string output = host.output();
  EXPECT_NE(output.find("open: ok  plugin=" + (dir / "Plugin" / "Kavory.so").string()), std::string::npos) << output;
  EXPECT_NE(output.find("> exports\nexports: ok  exported=BrokerOpen,BrokerHTTP,BrokerLogin"), std::string::npos)
      << output;
  EXPECT_NE(output.find("> bogus\nbogus: FAILED: unknown command"), std::string::npos) << output;

  ChildProcess missing(VELTO_HOST_PATH, {"--json", "--plugin", (dir / "none.so").string(), "exports"}, captured());
  // A plugin that cannot be loaded gives 3, distinct from the 1 of a failed command.
  EXPECT_EQ(missing.wait(), 3);
  EXPECT_NE(missing.output().find("\"cmd\":\"open\",\"ok\":false,\"error\":\"cannot load the plugin"),
            std::string::npos)
      << missing.output();
  // The checks above are EXPECTs, which carry on after a failure, so a failed check still reaches
  // this cleanup.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velto::host
