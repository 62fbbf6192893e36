// A second process for the Windows tests.
//
// Started without arguments, or with any but "serve" (as startDetached starts programs), it
// writes what it was given, its arguments included, to the file named by
// KAVORY_WINDOWS_TEST_REPORT and ends. Started with "serve", it answers one
// command per line on standard input with one reply line ("ok ..." or "error <number>"): the
// shared-memory commands of tests/platform/shared_memory_commands.h, and
//   counter NAME       opens the order counter block NAME (on a fixed day)
//   draw COUNT         draws COUNT order numbers; replies "ok " and them, separated by ','
//   throttler KEY MAX  opens the throttler of KEY with MAX calls per window (a clock that stands
//                      still, so the window never ends)
//   send COUNT         asks the throttler COUNT times; replies "ok " and how many passed
// It ends when its standard input ends.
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
#include "tests/platform/shared_memory_commands.h"

// After the plugin's headers, whose log levels windows.h would otherwise turn into numbers.
#define NOGDI
#include <windows.h>

namespace {

std::int64_t noonOnAFixedDay() { return 1703073600; }  // 2023-12-20 12:00 UTC
std::int64_t clockThatStandsStill() { return 1703073600000; }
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
  report << "\nconsole="
         << (::GetConsoleWindow() != nullptr ? 1 : 0) << "\nstdout="
         << (output != nullptr && output != INVALID_HANDLE_VALUE ? 1 : 0) << "\ncwd=" << narrowCwd << "\n";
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
      counter = std::make_unique<kavory::OrderCounter>(name, &noonOnAFixedDay);
      reply = "ok";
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
      throttler = std::make_unique<kavory::Throttler>(key, kavory::ThrottlerPolicy{60000, maxCalls, &clockThatStandsStill});
      reply = "ok";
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve();
  return reportStart(argc, argv);
}
