// The Win32 platform layer across real Windows processes (run under Wine in CI).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "peer_program.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/utf8_paths.h"
#include "tests/support/child_process.h"

namespace platform {
namespace {

using kavory::testing::ChildProcess;
using windows_testing::peerPath;

std::string uniqueName(const std::string& what) {
  return "KavoryWindowsTest" + std::to_string(::GetCurrentProcessId()) + "_" + what + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// ---- shared memory ----

TEST(WindowsSharedMemory, TwoProcessesShareTheBytesAndTheSecondFindsTheFirstsObject) {
  const std::string name = uniqueName("shared");
  int error = 0;
  SharedMemory mine = SharedMemory::createOrOpen(name, 4096, error);
  ASSERT_TRUE(mine) << error;
  EXPECT_FALSE(mine.existed());
  SharedMemoryView view = mine.map(4096, error);
  ASSERT_TRUE(view) << error;
  EXPECT_EQ(std::string(static_cast<const char*>(view.data()), 8), std::string(8, '\0'));  // zeroed
  std::memcpy(view.data(), "hello", 5);

  ChildProcess peer(peerPath(), {"serve"});
  ASSERT_NE(peer.pid(), 0u);
  EXPECT_EQ(peer.ask("create " + name + " 4096"), "ok existed=1");
  EXPECT_EQ(peer.ask("map 4096"), "ok");
  EXPECT_EQ(peer.ask("read 0 6"), "ok hello.");
  EXPECT_EQ(peer.ask("write 100 world"), "ok");
  EXPECT_EQ(std::string(static_cast<const char*>(view.data()) + 100, 5), "world");
  EXPECT_EQ(peer.finish(), 0u);
}

// The object lives while a handle holds it, whichever way its holders go.
TEST(WindowsSharedMemory, TheLastHolderTakesTheNameWhetherItClosesOrDies) {
  for (const bool dies : {false, true}) {
    const std::string name = uniqueName(dies ? "dies" : "closes");
    ChildProcess peer(peerPath(), {"serve"});
    ASSERT_EQ(peer.ask("create " + name + " 64"), "ok existed=0");
    ASSERT_EQ(peer.ask("map 64"), "ok");
    ASSERT_EQ(peer.ask("write 0 kept"), "ok");
    int error = 0;
    {
      SharedMemory second = SharedMemory::openExisting(name, error);
      ASSERT_TRUE(second) << error;
      if (dies) {
        peer.kill();
      } else {
        EXPECT_EQ(peer.ask("close"), "ok");
      }
      // Still held here: the bytes are still there.
      SharedMemoryView view = second.map(64, error);
      ASSERT_TRUE(view) << error;
      EXPECT_EQ(std::string(static_cast<const char*>(view.data()), 4), "kept") << dies;
    }
    EXPECT_FALSE(SharedMemory::openExisting(name, error)) << dies;
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << dies;
    SharedMemory fresh = SharedMemory::createOrOpen(name, 64, error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_FALSE(fresh.existed()) << dies;
    SharedMemoryView view = fresh.map(64, error);
    EXPECT_EQ(static_cast<const char*>(view.data())[0], '\0') << dies;
  }
}

TEST(WindowsSharedMemory, AViewOutlivesItsHandleButNotTheName) {
  const std::string name = uniqueName("view");
  int error = 0;
  SharedMemory first = SharedMemory::createOrOpen(name, 64, error);
  SharedMemoryView old = first.map(64, error);
  ASSERT_TRUE(old) << error;
  std::memcpy(old.data(), "old", 3);
  first.close();
  EXPECT_EQ(std::string(static_cast<const char*>(old.data()), 3), "old");
  SharedMemory next = SharedMemory::createOrOpen(name, 64, error);
  ASSERT_TRUE(next) << error;
  EXPECT_FALSE(next.existed());
  SharedMemoryView fresh = next.map(64, error);
  EXPECT_EQ(static_cast<const char*>(fresh.data())[0], '\0');
}

// The size is the creator's to the byte, though the system counts whole pages: a later caller
// that asks for more, here or in another process, cannot map past it.
TEST(WindowsSharedMemory, ViewsEndAtTheCreatorsSize) {
  const std::string name = uniqueName("size");
  int error = 0;
  SharedMemory creator = SharedMemory::createOrOpen(name, 100, error);
  ASSERT_TRUE(creator) << error;
  SharedMemory larger = SharedMemory::createOrOpen(name, 8000, error);
  ASSERT_TRUE(larger) << error;
  EXPECT_TRUE(larger.existed());
  EXPECT_FALSE(larger.map(101, error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_TRUE(larger.map(100, error));

  ChildProcess peer(peerPath(), {"serve"});
  EXPECT_EQ(peer.ask("open " + name), "ok existed=1");
  EXPECT_EQ(peer.ask("map 101"), "error " + std::to_string(EINVAL));
  EXPECT_EQ(peer.ask("map 100"), "ok");
}

TEST(WindowsSharedMemory, RefusedArgumentsAndMissingObjects) {
  int error = 0;
  struct Case {
    std::string name;
    std::size_t size;
    int error;
  };
  const Case cases[] = {
      {uniqueName("zero"), 0, EINVAL},
      {"", 64, EINVAL},
      {"Global\\" + uniqueName("namespace"), 64, EINVAL},  // one name, no namespace of its own
      {"a/b", 64, EINVAL},                                 // the same names as on every platform
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SharedMemory::createOrOpen(c.name, c.size, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_FALSE(SharedMemory::openExisting(uniqueName("missing"), error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  SharedMemory memory = SharedMemory::createOrOpen(uniqueName("map"), 64, error);
  EXPECT_FALSE(memory.map(0, error));
  EXPECT_EQ(error, EINVAL);
}

// Only the current user may open the object; one that somebody else owns is refused, since its
// owner could read what this user puts in it.
TEST(WindowsSharedMemory, OwnerOnlyAndAnotherOwnersObjectIsRefused) {
  const std::string name = uniqueName("owner");
  int error = 0;
  SharedMemory mine = SharedMemory::createOrOpen(name, 64, error);
  ASSERT_TRUE(mine) << error;
  const std::wstring objectName = L"Local\\" + std::wstring(name.begin(), name.end());
  HANDLE raw = ::OpenFileMappingW(READ_CONTROL, FALSE, objectName.c_str());
  ASSERT_NE(raw, nullptr) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(raw, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);  // the user, nobody else
  ::LocalFree(descriptor);
  ::CloseHandle(raw);

  // An object under our name that the Administrators group owns and everybody may use.
  const std::string squatted = uniqueName("squatted");
  PSECURITY_DESCRIPTOR foreign = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &foreign,
                                                                     nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
  const std::wstring squattedName = L"Local\\" + std::wstring(squatted.begin(), squatted.end());
  HANDLE squatter =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096, squattedName.c_str());
  ::LocalFree(foreign);
  ASSERT_NE(squatter, nullptr) << ::GetLastError();
  EXPECT_FALSE(SharedMemory::createOrOpen(squatted, 64, error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SharedMemory::openExisting(squatted, error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  ::CloseHandle(squatter);
}

// ---- processes ----

TEST(WindowsProcess, IdentityLivenessAndFindingByName) {
  EXPECT_EQ(currentProcessId(), ::GetCurrentProcessId());
  EXPECT_TRUE(isProcessAlive(currentProcessId()));
  EXPECT_FALSE(isProcessAlive(0));

  // The peer under a name of this test's own: other tests run the peer program at the same time,
  // and one of theirs may be ending just when the list is read.
  const std::filesystem::path program =
      std::filesystem::temp_directory_path() / ("kavory_find_" + std::to_string(::GetCurrentProcessId()) + ".exe");
  std::error_code copied;
  std::filesystem::copy_file(peerPath(), program, std::filesystem::copy_options::overwrite_existing, copied);
  ASSERT_FALSE(copied) << copied.message();
  DWORD pid = 0;
  {
    ChildProcess peer(program.string(), {"serve"});
    ASSERT_NE(peer.pid(), 0u);
    EXPECT_TRUE(isProcessAlive(peer.pid()));
    // Windows compares file names without regard to case.
    std::string shouted = fileName(program.string());
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto found = findProcessByName(shouted);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, peer.pid());
    EXPECT_FALSE(findProcessByName("kavory_no_such_program.exe").has_value());
    EXPECT_FALSE(findProcessByName("").has_value());

    pid = peer.pid();
    peer.kill();
    EXPECT_FALSE(isProcessAlive(pid));
  }
  std::filesystem::remove(program, copied);
}

TEST(WindowsProcess, ExecutablePathIsTheRunningProgramsFullPath) {
  const std::string path = executablePath();
  EXPECT_EQ(fileName(path), "windows_platform_tests.exe");
  EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

std::map<std::string, std::string> readReport(const std::filesystem::path& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// A report file of this process that does not exist yet, named to the peer it starts; empty when
// the name cannot be handed on.
std::filesystem::path reportFile(const std::string& prefix) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / (prefix + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove(report);
  if (_putenv_s("KAVORY_WINDOWS_TEST_REPORT", report.string().c_str()) != 0) return {};
  return report;
}

// The peer's report once it is complete (its last line, "cwd", is there), or what there was of it
// after 30 seconds.
std::map<std::string, std::string> awaitReport(const std::filesystem::path& report) {
  std::map<std::string, std::string> fields;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fields.count("cwd") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fields = readReport(report);
  }
  return fields;
}

// The proxy is started this way: no console of its own, no arguments, nobody's handles, the
// caller's working directory.
TEST(WindowsProcess, StartDetachedRunsTheProgramWithoutConsoleArgumentsOrHandles) {
  const std::filesystem::path report = reportFile("kavory_detached_");
  ASSERT_FALSE(report.empty());
  int error = -1;
  ASSERT_TRUE(startDetached(peerPath(), error)) << error;
  EXPECT_EQ(error, 0);
  std::map<std::string, std::string> fields = awaitReport(report);
  ASSERT_EQ(fields.count("cwd"), 1u) << "the program wrote no report";
  EXPECT_EQ(fields["argc"], "1");
  EXPECT_EQ(fields["console"], "0");
  EXPECT_EQ(fields["stdout"], "0");
  EXPECT_EQ(std::filesystem::path(fields["cwd"]), std::filesystem::current_path());
  std::filesystem::remove(report);
}

// The command line is quoted so that the C runtime reads every argument back as it was given.
TEST(WindowsProcess, StartDetachedPassesEachArgumentAsOneWord) {
  const std::filesystem::path report = reportFile("kavory_arguments_");
  ASSERT_FALSE(report.empty());
  int error = -1;
  ASSERT_TRUE(startDetached(peerPath(), {"-l", "debug", "two words", "a\"b", "C:\\dir\\", "x\\\"y", ""}, error))
      << error;
  std::map<std::string, std::string> fields = awaitReport(report);
  ASSERT_EQ(fields.count("cwd"), 1u) << "the program wrote no report";
  EXPECT_EQ(fields["argc"], "8");
  EXPECT_EQ(fields["args"], "-l|debug|two words|a\"b|C:\\dir\\|x\\\"y|");
  std::filesystem::remove(report);
}

TEST(WindowsProcess, StartDetachedReportsWhatCannotBeStarted) {
  const std::filesystem::path text = std::filesystem::temp_directory_path() / "kavory_not_a_program.txt";
  std::ofstream(text) << "no program";
  struct Case {
    std::string path;
    bool anyError;  // the exact number is the system's
    int error;
  };
  const Case cases[] = {
      {(std::filesystem::current_path() / "kavory_missing.exe").string(), false, ERROR_FILE_NOT_FOUND},
      {text.string(), true, 0},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_FALSE(startDetached(c.path, error)) << c.path;
    if (c.anyError) {
      EXPECT_NE(error, 0) << c.path;
    } else {
      EXPECT_EQ(error, c.error) << c.path;
    }
  }
  std::filesystem::remove(text);
}

// ---- libraries ----

TEST(WindowsPaths, Utf8NamesAreWideNamesAndOtherTextIsNoException) {
  const std::string name = "J\u00fcrgen-\u0418\u0432\u0430\u043d";
  EXPECT_EQ(platform::pathFromUtf8(name).wstring(), L"J\u00fcrgen-\u0418\u0432\u0430\u043d");
  EXPECT_EQ(platform::utf8Of(platform::pathFromUtf8(name)), name);
  // A name typed in the console's code page is no UTF-8: taken as narrow names are, not thrown.
  EXPECT_NO_THROW(
      platform::pathFromUtf8("Pr\xfc"
                             "fung.csv"));
}

TEST(WindowsDynamicLibrary, LoadsFindsAndReportsWhatIsMissing) {
  std::string error;
  std::string path = WINDOWS_TEST_LIBRARY;  // with forward slashes, as the build gives it
  DynamicLibrary library = DynamicLibrary::load(path, error);
  ASSERT_TRUE(library) << error;
  EXPECT_TRUE(error.empty());
  auto answer = reinterpret_cast<int (*)()>(library.symbol("windows_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(library.symbol("no_such_symbol"), nullptr);
  EXPECT_EQ(library.symbol(nullptr), nullptr);
  library.unload();
  EXPECT_FALSE(library);

  const std::string missing = (std::filesystem::current_path() / "kavory_missing.dll").string();
  EXPECT_FALSE(DynamicLibrary::load(missing, error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
}

// ---- clock and interrupt ----

TEST(WindowsClock, WallClockAndLocalTimeAgreeWithTheCRuntime) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t millis = wallClockMillis();
  const std::int64_t ticks = wallClock100ns();
  EXPECT_GE(millis / 1000, before);
  EXPECT_LE(millis / 1000, before + 5);
  EXPECT_GE(ticks / 10000, millis);
  EXPECT_LE(ticks / 10000, millis + 5000);

  std::tm mine{}, theirs{};
  const __time64_t moment = 1703073600;  // 2023-12-20 12:00 UTC
  ASSERT_TRUE(toLocalTime(moment, mine));
  ASSERT_EQ(_localtime64_s(&theirs, &moment), 0);
  EXPECT_EQ(mine.tm_yday, theirs.tm_yday);
  EXPECT_EQ(mine.tm_hour, theirs.tm_hour);
  EXPECT_FALSE(toLocalTime(-1, mine));  // before 1970: the C runtime refuses it, and so do we
}

TEST(WindowsInterrupt, CtrlCSetsTheFlagAndTheProgramGoesOn) {
  // In a program of its own, with its output in files: the console it takes is served by a
  // process of Wine's (conhost) that inherits the output it was given and may hold it open after
  // the program ended, which kept the test's own output, and so ctest, waiting (seen on two loaded
  // cores). The program goes on after the Ctrl-C to write what it saw and end.
  ChildProcess peer(peerPath(), {"ctrl-c"}, {.streams = kavory::testing::Streams::capture});
  const auto code = peer.exitWithin(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << "the program did not end; it wrote: " << peer.output();
  EXPECT_EQ(peer.output(), "set\ncleared\n") << peer.errors();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace platform
