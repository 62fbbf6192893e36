// The test's own side of a child process, on Linux and on Windows, against a probe program
// (child_process_probe.cpp).
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavory::testing {
namespace {

#ifdef _WIN32
constexpr ExitCode kKilled = 9;  // the code TerminateProcess gives it
#else
// A child ended by a signal is reported as 128 plus the signal's number, so SIGKILL, which is 9 on
// Linux, gives 137.
constexpr ExitCode kKilled = 128 + SIGKILL;
#endif

// Changes the environment of the test program itself, replacing any earlier value. The value stays
// set after the calling test ends.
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
  ASSERT_TRUE(probe.send("second"));
  // If one read brings "first\nsecond\n", reply() may hand out only the first line and must keep
  // the rest for the next call.
  EXPECT_EQ(probe.reply(), "first");
  EXPECT_EQ(probe.reply(), "second");
  // The probe returns 7 only once its getline meets the end of the input, so finish() has to end
  // that input before it can collect the code.
  EXPECT_EQ(probe.finish(), ExitCode{7});
  EXPECT_EQ(probe.ask("after the end"), "");
}

TEST(ChildProcessTest, CapturesBothOutputsWithNoInputAndTheEnvironmentSetOnTop) {
  // Set before any child starts, so that the case with an empty map shows plain inheritance and
  // the other shows an override of the same name.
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
    // The argument with a space must arrive whole: split in two it would make argc 4, and the
    // probe would answer "unknown mode" and exit with 2.
    ChildProcess probe(KAVORY_CHILD_PROBE, {"print", "two words"},
                       {.streams = Streams::capture, .environment = c.environment});
    EXPECT_TRUE(probe.waitForOutput("no input\n", std::chrono::seconds(20))) << probe.output();
    EXPECT_EQ(probe.wait(), ExitCode{0});
    EXPECT_EQ(probe.output(), std::string("two words\n") + c.seen + "\nno input\n");
    EXPECT_EQ(probe.errors(), "to standard error\n");
  }
}

TEST(ChildProcessTest, CapturesBothOutputsTogetherInTheOrderWrittenInTheDirectoryGiven) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "kavory_child_process_test_cwd";
  std::filesystem::create_directories(directory);
  {
    ChildProcess probe(KAVORY_CHILD_PROBE, {"console"},
                       {.streams = Streams::captureTogether, .directory = directory.string()});
    EXPECT_EQ(probe.wait(), ExitCode{0});
    const std::string output = probe.output();
    // A match of rfind limited to position 0 means that the output starts with this text. It is an
    // ASSERT because the cutting below relies on "again\n" being there.
    ASSERT_EQ(output.rfind("out\nerr\nout again\n", 0), 0u) << output;
    // The 6 is the length of "again\n", which leaves the path the probe printed and its line end.
    const std::string where = output.substr(output.find("again\n") + 6);
    // Compares the directories themselves, not their spelling, so a temporary path that goes
    // through a symbolic link still matches.
    EXPECT_TRUE(std::filesystem::equivalent(where.substr(0, where.find('\n')), directory)) << where;
    EXPECT_EQ(probe.errors(), "");
  }
  std::filesystem::remove_all(directory);
}

TEST(ChildProcessTest, AReplyOrAnEndThatDoesNotComeInTimeLeavesTheProgramRunning) {
  ChildProcess probe(KAVORY_CHILD_PROBE, {"talk"});
  // Nothing was sent yet, so the probe is blocked in getline and both limits must run out.
  EXPECT_EQ(probe.reply(std::chrono::milliseconds(100)), "");
  EXPECT_EQ(probe.exitWithin(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_TRUE(probe.running());
  ASSERT_TRUE(probe.send("late"));
  EXPECT_EQ(probe.reply(std::chrono::seconds(20)), "late");
  EXPECT_EQ(probe.finish(), ExitCode{7});
  EXPECT_FALSE(probe.running());
  // The code outlives the process: once collected it is given again, even with no time to wait.
  EXPECT_EQ(probe.exitWithin(std::chrono::milliseconds(0)), ExitCode{7});
}

#ifndef _WIN32
TEST(ChildProcessTest, AFunctionRunsInACopyOfTheTestProgram) {
  // Held in the test's buffer at the fork: the copy must not write it out again.
  std::fputs("written by the test program\n", stdout);
  int changed = 1;
  ChildProcess copy(
      [&] {
        changed = 2;
        // Left unflushed on purpose of the check below: the text reaches the test only if the copy
        // flushes its streams when the body returns.
        std::cout << "from the copy " << changed;
        std::fputs("its errors", stderr);
        return 3;
      },
      {.streams = Streams::capture});
  EXPECT_EQ(copy.wait(), 3);
  EXPECT_EQ(copy.output(), "from the copy 2");
  EXPECT_EQ(copy.errors(), "its errors");
  // The copy has its own memory after the fork, so its assignment of 2 does not reach this
  // variable.
  EXPECT_EQ(changed, 1);

  // It sees the end of its input once the test closes its side, as a program does.
  ChildProcess echo([] {
    for (std::string line; std::getline(std::cin, line);) std::cout << line << std::endl;
    return 4;
  });
  EXPECT_EQ(echo.ask("hello"), "hello");
  EXPECT_EQ(echo.finish(std::chrono::seconds(10)), 4);

  // A body that throws ends the copy; the test program's own run goes on only here.
  ChildProcess throwing([]() -> int { throw std::runtime_error("thrown in the copy"); });
  EXPECT_EQ(throwing.wait(), 125);
}
#endif

#ifdef __linux__
// A process that ended is gone or a zombie that nobody reaped.
bool ended(ChildId pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter follows the program's name in parentheses, as in "123 (name) Z 1". The name
  // may itself hold spaces or parentheses, so the last ')' is sought and ") " skipped.
  return text.substr(text.rfind(')') + 2, 1) == "Z";
}

// The copy in the middle starts the probe, prints the probe's id and then waits until it is
// killed. The waits here add up to 40 seconds at most, less than the minute the probe sleeps, so
// an end seen in time is not the probe finishing by itself.
TEST(ChildProcessTest, AProgramEndsWithTheTestProgramThatStartedItHoweverThatEnds) {
  ChildProcess middle(
      [] {
        ChildProcess probe(KAVORY_CHILD_PROBE, {"sleep"});
        std::cout << probe.pid() << std::endl;
        for (;;) pause();
        return 0;
      },
      {.streams = Streams::capture});
  ASSERT_TRUE(middle.waitForOutput("\n", std::chrono::seconds(20)));
  const ChildId probe = std::stoi(middle.output());
  // Without this check a probe that had died early would pass the last one.
  EXPECT_FALSE(ended(probe));
  middle.kill();  // its destructors never run
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended(probe) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended(probe));
}
#endif

TEST(ChildProcessTest, AKilledProgramIsGoneAndAnswersNothing) {
  ChildProcess killed(KAVORY_CHILD_PROBE, {"talk"});
  ASSERT_EQ(killed.ask("alive"), "alive");
  killed.kill();
  // On Linux, writing to a pipe whose reader is gone raises SIGPIPE, which by default would end
  // the whole test program.
  EXPECT_EQ(killed.ask("anyone there"), "");  // and the test program goes on
  EXPECT_EQ(killed.wait(), kKilled);

  ChildProcess outlived(KAVORY_CHILD_PROBE, {"talk"});  // waits for input that never ends
  // Unlike exitWithin(), which leaves the program running, wait() kills it when the limit passes.
  EXPECT_EQ(outlived.wait(std::chrono::milliseconds(100)), kKilled);
}

TEST(ChildProcessTest, AProgramThatCannotStartIsNeverReportedAsEnded) {
  // Both kinds of streams are tried, since pipes and captured output are set up differently before
  // the start fails.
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
