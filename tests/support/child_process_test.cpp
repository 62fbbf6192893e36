// The test's own side of a child process, on Linux and on Windows, against a probe program
// (child_process_probe.cpp).
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace kavory::testing {
namespace {

#ifdef _WIN32
constexpr ExitCode kKilled = 9;  // the code TerminateProcess gives it
#else
// 128 plus the signal number: SIGKILL is 9, so the expected code is 137.
constexpr ExitCode kKilled = 128 + SIGKILL;
#endif

void setOwnVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST(ChildProcessTest, TalksLineByLineAndReportsTheExitCode) {
  ChildProcess probe(KAVORY_CHILD_PROBE, {"talk"});
  ASSERT_TRUE(probe.started());
  EXPECT_NE(probe.pid(), ChildId{0});
  EXPECT_EQ(probe.ask("hello there"), "hello there");
  // Both replies may come in one read.
  ASSERT_TRUE(probe.send("first"));
  // Sent before the first reply is taken, so reply() has to keep whatever lies behind the first
  // line for its next call.
  ASSERT_TRUE(probe.send("second"));
  EXPECT_EQ(probe.reply(), "first");
  EXPECT_EQ(probe.reply(), "second");
  EXPECT_EQ(probe.finish(), ExitCode{7});
  // Asking an ended program gives an empty text; it neither blocks nor stops the test.
  EXPECT_EQ(probe.ask("after the end"), "");
}

TEST(ChildProcessTest, CapturesBothOutputsWithNoInputAndTheEnvironmentSetOnTop) {
  // The first case has to inherit this value, the second to override it in the child.
  setOwnVariable("KAVORY_PROBE", "the test's own");
  struct Case {
    std::map<std::string, std::string> environment;
    const char* seen;
  };
  const Case cases[] = {
      {{}, "the test's own"},
      {{{"KAVORY_PROBE", "set for the child"}, {"KAVORY_PROBE_OTHER", "x"}}, "set for the child"},
  };
  for (const Case& c : cases) {
    ChildProcess probe(KAVORY_CHILD_PROBE, {"print", "two words"},
                       {.streams = Streams::capture, .environment = c.environment});
    // This is the last text the probe writes to standard output, so both earlier lines are there
    // once it shows up. On a timeout the failure message carries what did arrive.
    EXPECT_TRUE(probe.waitForOutput("no input\n", std::chrono::seconds(20))) << probe.output();
    EXPECT_EQ(probe.wait(), ExitCode{0});
    EXPECT_EQ(probe.output(), std::string("two words\n") + c.seen + "\nno input\n");
    EXPECT_EQ(probe.errors(), "to standard error\n");
  }
}

TEST(ChildProcessTest, AKilledProgramIsGoneAndAnswersNothing) {
  ChildProcess killed(KAVORY_CHILD_PROBE, {"talk"});
  ASSERT_EQ(killed.ask("alive"), "alive");
  killed.kill();
  EXPECT_EQ(killed.ask("anyone there"), "");  // and the test program goes on
  EXPECT_EQ(killed.wait(), kKilled);

  ChildProcess outlived(KAVORY_CHILD_PROBE, {"talk"});  // waits for input that never ends
  // The 100 ms run out because the probe still waits for a line. The expected code shows that
  // wait() then kills the program rather than leaving it running.
  EXPECT_EQ(outlived.wait(std::chrono::milliseconds(100)), kKilled);
}

TEST(ChildProcessTest, AProgramThatCannotStartIsNeverReportedAsEnded) {
  // Both kinds of streams are tried because the setup before the launch differs: pipes for talk,
  // files for capture.
  for (const Streams streams : {Streams::talk, Streams::capture}) {
    ChildProcess missing(std::string(KAVORY_CHILD_PROBE) + "_missing", {"talk"}, {.streams = streams});
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.pid(), ChildId{0});
    EXPECT_EQ(missing.ask("hello"), "");
    EXPECT_FALSE(missing.waitForOutput("anything", std::chrono::seconds(5)));
    EXPECT_EQ(missing.wait(), ChildProcess::kNeverStarted);
    EXPECT_EQ(missing.finish(), ChildProcess::kNeverStarted);
  }
}

}  // namespace
}  // namespace kavory::testing
