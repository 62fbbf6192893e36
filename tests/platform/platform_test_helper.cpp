// A second process for the platform tests. Its executable is called
// platform_test_long_process_name: longer than the kernel's 15-character process name.
//
// Started without arguments, or with any but "serve" (as startDetached starts programs), it
// writes what it inherited and the arguments it was given to the file named by
// KAVORY_PLATFORM_TEST_REPORT and ends. Started with the argument "serve", it
// holds shared memory on command: one command per line on standard input (those of
// shared_memory_commands.h), one reply line on standard output ("ok ..." or "error <errno>").
// It ends when its standard input ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/shared_memory_commands.h"

namespace {

int reportInheritance(int argc, char** argv) {
  const char* reportPath = std::getenv("KAVORY_PLATFORM_TEST_REPORT");
  if (reportPath == nullptr) return 2;
  std::ostringstream report;
  report << "pid=" << getpid() << "\nsid=" << getsid(0) << "\nargc=" << argc << "\nargs=";
  for (int i = 1; i < argc; ++i) report << (i > 1 ? "|" : "") << argv[i];
  report << "\nfds=";
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 3;
  const std::string own = std::to_string(dirfd(fds));
  bool first = true;
  while (const dirent* entry = readdir(fds)) {
    const std::string fd = entry->d_name;
    if (fd == "." || fd == ".." || fd == own) continue;
    report << (first ? "" : ",") << fd;
    first = false;
  }
  closedir(fds);
  char cwd[4096];
  report << "\ncwd=" << (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
  // The blocked and ignored signal sets, as hexadecimal masks.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      report << (line[3] == 'B' ? "blocked=" : "ignored=") << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
    }
  }
  // Written aside and renamed, so that the test never reads half a report.
  const std::string partial = std::string(reportPath) + ".partial";
  std::ofstream(partial) << report.str();
  return std::rename(partial.c_str(), reportPath) == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return platform::testing::serveCommands();
  return reportInheritance(argc, argv);
}
