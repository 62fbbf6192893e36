// The shared-memory commands that the platform tests' second processes answer, on Linux
// (platform_test_helper.cpp) and on Windows (tests/windows/windows_test_peer.cpp) alike, so
// that both sides drive a handle and a view the same way. One reply each, "ok ..." or
// "error <system error number>":
//   create NAME SIZE   createOrOpen; replies "ok existed=0|1"
//   open NAME          openExisting
//   map LENGTH         maps the handle's first LENGTH bytes
//   write OFFSET TEXT  copies TEXT into the view
//   read OFFSET LENGTH replies "ok " and the bytes, zero bytes shown as '.'
//   writepid OFFSET    stores this process's id as an atomic 32-bit word (a lock it holds)
//   close              closes the handle (the view stays)
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "platform/shared_memory.h"

namespace platform::testing {

class SharedMemoryCommands {
 public:
  // Carries out `command`, reading its arguments from `arguments`, and sets `reply`; false,
  // with `reply` untouched, when `command` is none of the above.
  bool answer(const std::string& command, std::istream& arguments, std::string& reply);

 private:
  SharedMemory memory_;
  SharedMemoryView view_;
};

// A peer's own commands beside the shared-memory ones: like SharedMemoryCommands::answer.
using MoreCommands = std::function<bool(const std::string& command, std::istream& arguments, std::string& reply)>;

// The second process's loop: reads one command per line from standard input (a line may end in
// "\r\n") and writes one reply line to standard output, the shared-memory commands' or those of
// `more`; "error unknown command" for any other, "error <what>" for a command that throws.
// Returns 0 when standard input ends.
int serveCommands(const MoreCommands& more = {});

}  // namespace platform::testing
