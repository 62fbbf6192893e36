// A second process for the platform tests. Its executable is called
// platform_test_long_process_name: longer than the kernel's 15-character process name.
//
// Started without arguments (as startDetached starts programs), it writes what it inherited to
// the file named by KAVORY_PLATFORM_TEST_REPORT and ends. Started with the argument "serve", it
// holds shared memory on command: one command per line on standard input, one reply line on
// standard output ("ok ..." or "error <errno>"):
//   create NAME SIZE   createOrOpen; replies "ok existed=0|1"
//   open NAME          openExisting
//   map LENGTH         maps the handle's first LENGTH bytes
//   write OFFSET TEXT  copies TEXT into the view
//   read OFFSET LENGTH replies "ok " and the bytes, zero bytes shown as '.'
//   close              closes the handle (the view stays)
// It ends when its standard input ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/shared_memory.h"

namespace {

int reportInheritance(int argc) {
  const char* reportPath = std::getenv("KAVORY_PLATFORM_TEST_REPORT");
  if (reportPath == nullptr) return 2;
  std::ostringstream report;
  report << "pid=" << getpid() << "\nsid=" << getsid(0) << "\nargc=" << argc << "\nfds=";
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

std::string errorReply(int error) { return "error " + std::to_string(error); }

int serve() {
  platform::SharedMemory memory;
  platform::SharedMemoryView view;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string reply;
    int error = 0;
    if (command == "create" || command == "open") {
      std::string name;
      std::size_t size = 0;
      in >> name >> size;
      memory = command == "create" ? platform::SharedMemory::createOrOpen(name, size, error)
                                   : platform::SharedMemory::openExisting(name, error);
      reply = memory ? "ok existed=" + std::to_string(memory.existed()) : errorReply(error);
    } else if (command == "map") {
      std::size_t length = 0;
      in >> length;
      view = memory.map(length, error);
      reply = view ? "ok" : errorReply(error);
    } else if (command == "write") {
      std::size_t offset = 0;
      std::string text;
      in >> offset >> text;
      std::memcpy(static_cast<char*>(view.data()) + offset, text.data(), text.size());
      reply = "ok";
    } else if (command == "read") {
      std::size_t offset = 0, length = 0;
      in >> offset >> length;
      std::string bytes(static_cast<const char*>(view.data()) + offset, length);
      for (char& c : bytes) c = c == '\0' ? '.' : c;
      reply = "ok " + bytes;
    } else if (command == "close") {
      memory.close();
      reply = "ok";
    } else {
      reply = "error unknown command";
    }
    std::cout << reply << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return reportInheritance(argc);
  if (std::strcmp(argv[1], "serve") == 0) return serve();
  return 2;
}
