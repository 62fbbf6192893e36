/*
 * Exercises liveness checks, lookup by executable name, detached starts and the executable's own
 * path against real processes. The helper executable plays two parts: with "serve" it answers
 * commands over its standard streams, and otherwise it writes what it inherited to the file named
 * by KAVORY_PLATFORM_TEST_REPORT. The tests that read such a report set the variable before the
 * start, remove it right after, poll for the file and look its fields up through readReport.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper_program.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using kavory::testing::ChildProcess;
using testing::helperPath;

// A directory of this test run's own, removed afterwards.
class ScratchDirectory {
 public:
  // The process id keeps parallel runs apart and the test's name keeps the tests of one run apart.
  // current_test_info() is null outside a running test, so create this only inside a test body.
  ScratchDirectory()
      : path_(fs::temp_directory_path() / ("kavory_platform_test_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    // The overload with an error code does not throw on a file it cannot remove, which a
    // destructor must not do.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcessTest, tellsLivingProcessesFromEndedOnes) {
  EXPECT_EQ(currentProcessId(), static_cast<ProcessId>(getpid()));
  EXPECT_TRUE(isProcessAlive(currentProcessId()));
  // To kill() the id 0 means the caller's own process group, so a bare signal probe would succeed
  // here.
  EXPECT_FALSE(isProcessAlive(0));

  ChildProcess running(helperPath(), {"serve"});
  ASSERT_NE(running.pid(), 0);
  EXPECT_TRUE(isProcessAlive(static_cast<ProcessId>(running.pid())));

  ChildProcess ending([] { return 0; });
  ASSERT_TRUE(ending.started());
  const pid_t child = ending.pid();
  // Waits for the child to end but leaves it unreaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  // A zombie keeps its process id until it is reaped, and signal 0 still succeeds on it. Being
  // alive therefore has to mean more than having an id.
  EXPECT_FALSE(isProcessAlive(static_cast<ProcessId>(child))) << "zombie";
  ASSERT_EQ(ending.wait(), 0);
  EXPECT_FALSE(isProcessAlive(static_cast<ProcessId>(child))) << "reaped";
}

TEST(ProcessTest, threadIdIsNoProcess) {
  std::mutex mutex;
  std::condition_variable changed;
  pid_t threadId = 0;
  bool done = false;
  // Linux numbers threads and processes from one space, so a thread's id looks like a process id.
  // The thread stays parked until the check is over, as the id of an ended thread would prove
  // nothing.
  std::thread thread([&] {
    std::unique_lock lock(mutex);
    threadId = gettid();
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return threadId != 0; });
    EXPECT_FALSE(isProcessAlive(static_cast<ProcessId>(threadId)));
    // Set under the mutex, so the thread cannot test the old value and then sleep through the
    // notification.
    done = true;
  }
  changed.notify_all();
  thread.join();
}

TEST(ProcessTest, findsAProcessByItsFullExecutableName) {
  ScratchDirectory scratch;
  // A copy with a name of this run's own, so that parallel runs do not find each other's.
  const std::string name = "platform_test_long_process_name_" + std::to_string(getpid());
  const fs::path program = scratch.path() / name;
  fs::copy_file(helperPath(), program);

  // The copied file exists already, but no process runs it yet: the lookup must go by processes,
  // not files.
  EXPECT_EQ(findProcessByName(name), std::nullopt);
  ChildProcess helper(program.string(), {"serve"});
  ASSERT_NE(helper.pid(), 0);
  ASSERT_EQ(helper.ask("close"), "ok");  // answers once it runs the program
  EXPECT_EQ(findProcessByName(name), static_cast<ProcessId>(helper.pid()));
  // The first 15 characters are "platform_test_l", all that the kernel keeps as the process name.
  // Finding the full name but not this one shows that the cut name is not what is compared.
  EXPECT_EQ(findProcessByName(name.substr(0, 15)), std::nullopt) << "the kernel's cut name";
  EXPECT_EQ(findProcessByName(""), std::nullopt);
  helper.finish();
  EXPECT_EQ(findProcessByName(name), std::nullopt);
}

TEST(ProcessTest, aProcessOfAnotherUserIsNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another user needs root";
  ScratchDirectory scratch;
  // The child gives up root before it runs the copy, so others need read and search access to the
  // folder; without it execl fails and the child returns 127.
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const std::string name = "platform_test_other_user_" + std::to_string(getpid());
  const fs::path program = scratch.path() / name;
  fs::copy_file(helperPath(), program);
  ChildProcess other([&] {
    constexpr uid_t kNobody = 65534;
    // The group goes first: after setuid the process no longer has the right to change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 126;
    ::execl(program.c_str(), name.c_str(), "serve", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_EQ(other.ask("close"), "ok");  // it runs the program, as nobody
  EXPECT_TRUE(isProcessAlive(static_cast<ProcessId>(other.pid())));
  // Alive and yet not found: isProcessAlive counts other users' processes, findProcessByName
  // leaves them out.
  EXPECT_EQ(findProcessByName(name), std::nullopt);
  other.finish();
}

// Splits each line at its first '=', so a value may hold more of them: "args=a=b" gives "a=b"
// under "args". Lines without one are skipped, and a file that cannot be read gives an empty map,
// on which at() throws.
std::map<std::string, std::string> readReport(const fs::path& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

TEST(ProcessTest, startsAProgramDetachedWithNothingButStandardStreams) {
  ScratchDirectory scratch;
  const fs::path report = scratch.path() / "report";
  // The program receives this through its environment; without it the helper ends with status 2
  // and writes nothing.
  ASSERT_EQ(setenv("KAVORY_PLATFORM_TEST_REPORT", report.c_str(), 1), 0);
  // What a plain fork and exec would hand on: a descriptor, a blocked and an ignored signal.
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_NE(inheritable, -1);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previousAction), 0);

  int error = 0;
  const bool started = startDetached(helperPath(), error);
  // All inherited state is put back before the first assertion that can leave the test, or later
  // tests would run with SIGTERM blocked and SIGUSR1 ignored.
  close(inheritable);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGUSR1, &previousAction, nullptr);
  unsetenv("KAVORY_PLATFORM_TEST_REPORT");
  ASSERT_TRUE(started) << "error " << error;

  // The launcher's intermediate process is reaped; the program is not our child.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // With WNOHANG a child still running would give 0, so -1 with ECHILD means that no child is left
  // at all.
  EXPECT_EQ(errno, ECHILD);

  // Bounded wait for the program to write its report.
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 1000 waits of 10 ms, about ten seconds. The helper renames its
  // finished report into place, so a file that exists is complete.
  ASSERT_TRUE(fs::exists(report));
  const auto fields = readReport(report);
  EXPECT_EQ(fields.at("argc"), "1");
  // A session of its own, which leaves it alone when the caller's terminal or session ends.
  EXPECT_NE(fields.at("sid"), std::to_string(getsid(0)));
  // The helper leaves out the descriptor it lists the folder with, so the /dev/null opened above
  // would show up here as a further number.
  EXPECT_EQ(fields.at("fds"), "0,1,2");
  EXPECT_EQ(fields.at("cwd"), fs::current_path().string());
  // It starts with the signals' defaults, so that it can be stopped like any program.
  EXPECT_EQ(fields.at("blocked"), "0000000000000000");
  // Each mask is 64 bits in hexadecimal, signal n at bit n - 1. Where SIGUSR1 is 10, as on x86,
  // leaving it ignored would give 0000000000000200.
  EXPECT_EQ(fields.at("ignored"), "0000000000000000");
}

TEST(ProcessTest, passesEachArgumentAsOneWord) {
  ScratchDirectory scratch;
  const fs::path report = scratch.path() / "report";
  ASSERT_EQ(setenv("KAVORY_PLATFORM_TEST_REPORT", report.c_str(), 1), 0);
  int error = 0;
  // A space, a quote and an empty word are what a shell or a joined command line would split,
  // strip or drop.
  const bool started = startDetached(helperPath(), {"-l", "debug", "two words", "a\"b", ""}, error);
  unsetenv("KAVORY_PLATFORM_TEST_REPORT");
  ASSERT_TRUE(started) << "error " << error;
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(report));
  const auto fields = readReport(report);
  EXPECT_EQ(fields.at("argc"), "6");
  // The program's name and five words make argc 6. The report joins words with "|", so the bar at
  // the end stands for the empty fifth word.
  EXPECT_EQ(fields.at("args"), "-l|debug|two words|a\"b|");
}

TEST(ProcessTest, reportsProgramsThatCannotBeStarted) {
  ScratchDirectory scratch;
  const fs::path notExecutable = scratch.path() / "data.txt";
  std::ofstream(notExecutable) << "not a program";
  // With no execute bit at all, execve refuses the file even to root, so this case holds for every
  // user.
  chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {(scratch.path() / "missing").string(), ENOENT},
      {"", ENOENT},
      {notExecutable.string(), EACCES},
      {scratch.path().string(), EACCES},
  };
  for (const Case& c : cases) {
    // Starts at 0 for each case, so that a code left by the case before cannot pass for this
    // one's.
    int error = 0;
    EXPECT_FALSE(startDetached(c.path, error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST(ProcessTest, knowsItsOwnExecutable) {
  const fs::path path = executablePath();
  EXPECT_TRUE(path.is_absolute()) << path;
  // Tied to the name of the test executable: renaming that target means changing this line.
  EXPECT_EQ(path.filename(), "platform_tests");
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace platform
