// A second process for the Windows tests.
//
// Started without arguments, or with any but "serve" and "ctrl-c" (as startDetached starts programs), it
// writes what it was given, its arguments included, to the file named by
// KAVORY_WINDOWS_TEST_REPORT and ends. Started with "serve", it answers one
// command per line on standard input with one reply line ("ok ..." or "error <number>"): the
// shared-memory commands of tests/platform/shared_memory_commands.h, and
//   counter NAME       opens the order counter block NAME (on a fixed day)
//   draw COUNT         draws COUNT order numbers; replies "ok " and them, separated by ','
//   throttler KEY MAX  opens the throttler of KEY with MAX calls per window (a clock that stands
//                      still, so the window never ends)
//   send COUNT         asks the throttler COUNT times; replies "ok " and how many passed
// It ends when its standard input ends. Started with "ctrl-c", it takes a console of its own,
// sends it Ctrl-C and writes what the interrupt flag showed: "set" once the handler set it
// (within 10 s), then "cleared" once clearInterrupt() reset it; it ends with 0 when both came.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/rest/order_counter.h"
#include "plugin/rest/throttler.h"
#include "platform/interrupt.h"
#include "tests/platform/shared_memory_commands.h"

// After the plugin's headers, whose log levels windows.h would otherwise turn into numbers.
#define NOGDI
#include <windows.h>

namespace {

std::int64_t noonOnAFixedDay() { return 1703073600; }  // 2023-12-20 12:00 UTC
platform::MonotonicTime clockThatStandsStill() { return platform::MonotonicTime(std::chrono::hours(1)); }
int giveUp(int) { return 0; }  // a full window makes the caller give up rather than wait

int reportStart(int argc, char** argv) {
  const char* reportPath = std::getenv("KAVORY_WINDOWS_TEST_REPORT");
  if (reportPath == nullptr) return 2;
  wchar_t cwd[MAX_PATH] = L"";
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  char narrowCwd[4 * MAX_PATH] = "";
  ::WideCharToMultiByte(CP_UTF8, 0, cwd, -1, narrowCwd, sizeof narrowCwd, nullptr, nullptr);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::ostringstream report;
  report << "pid=" << ::GetCurrentProcessId() << "\nargc=" << argc << "\nargs=";
  for (int i = 1; i < argc; ++i) report << (i > 1 ? "|" : "") << argv[i];
  report << "\nconsole=" << (::GetConsoleWindow() != nullptr ? 1 : 0)
         << "\nstdout=" << (output != nullptr && output != INVALID_HANDLE_VALUE ? 1 : 0) << "\ncwd=" << narrowCwd
         << "\n";
  // Written aside and renamed, so that the test never reads half a report.
  const std::string partial = std::string(reportPath) + ".partial";
  std::ofstream(partial) << report.str();
  return ::MoveFileExA(partial.c_str(), reportPath, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

int serve() {
  std::unique_ptr<kavory::OrderCounter> counter;
  std::unique_ptr<kavory::Throttler> throttler;
  kavory::context().host.progress = &giveUp;
  return platform::testing::serveCommands([&](const std::string& command, std::istream& in, std::string& reply) {
    if (command == "counter") {
      std::string name;
      in >> name;
      kavory::Status failure;
      counter = kavory::OrderCounter::open(name, &noonOnAFixedDay, failure);
      reply = counter ? "ok" : failure.message;
    } else if (command == "draw") {
      int count = 0;
      in >> count;
      reply = "ok ";
      for (int i = 0; i < count; ++i) reply += (i ? "," : "") + std::to_string(counter->next());
    } else if (command == "throttler") {
      std::string key;
      int maxCalls = 0;
      in >> key >> maxCalls;
      kavory::settings().paidDataPlan = false;  // the basic plan, which the throttler limits
      kavory::Status failure;
      throttler = kavory::Throttler::open(
          key,
          kavory::ThrottlerPolicy{std::chrono::minutes(1), maxCalls, &clockThatStandsStill, &kavory::context().host},
          failure);
      reply = throttler ? "ok" : failure.message;
    } else if (command == "send") {
      int count = 0, passed = 0;
      in >> count;
      for (int i = 0; i < count; ++i) passed += throttler->waitForSending() ? 1 : 0;
      reply = "ok " + std::to_string(passed);
    } else {
      return false;
    }
    return true;
  });
}

int ctrlC() {
  // The console's handles replace the standard ones: what is found goes to the output given.
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::string seen;
  platform::watchInterrupts();
  platform::clearInterrupt();
  if (platform::interruptRequested()) seen += "set before\n";
  ::FreeConsole();
  if (!::AllocConsole()) {
    seen += "AllocConsole failed " + std::to_string(::GetLastError()) + "\n";
  } else {
    ::SetConsoleCtrlHandler(nullptr, FALSE);  // a new console may start with Ctrl-C ignored
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      seen += "GenerateConsoleCtrlEvent failed " + std::to_string(::GetLastError()) + "\n";
    } else {
      for (int waited = 0; !platform::interruptRequested() && waited < 1000; ++waited) ::Sleep(10);
      seen += platform::interruptRequested() ? "set\n" : "not set\n";
      platform::clearInterrupt();
      seen += platform::interruptRequested() ? "not cleared\n" : "cleared\n";
    }
    ::FreeConsole();
  }
  DWORD written = 0;
  ::WriteFile(output, seen.data(), static_cast<DWORD>(seen.size()), &written, nullptr);
  return seen == "set\ncleared\n" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve();
  if (argc > 1 && std::strcmp(argv[1], "ctrl-c") == 0) return ctrlC();
  return reportStart(argc, argv);
}
