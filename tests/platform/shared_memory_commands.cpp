/*
 * Lets a test drive shared memory in another process by lines of text. serveCommands takes the
 * first word of each line as the command and offers it to SharedMemoryCommands, then to the
 * caller's own commands. The handle and the view last from one command to the next, so "map" needs
 * an earlier "create" or "open", and reading or writing needs an earlier "map".
 */
#include "tests/platform/shared_memory_commands.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include "platform/process.h"

namespace platform::testing {

namespace {

std::string errorReply(int error) { return "error " + std::to_string(error); }

}  // namespace

bool SharedMemoryCommands::answer(const std::string& command, std::istream& arguments, std::string& reply) {
  int error = 0;
  if (command == "create" || command == "open") {
    std::string name;
    std::size_t size = 0;
    arguments >> name >> size;
    memory_ =
        command == "create" ? SharedMemory::createOrOpen(name, size, error) : SharedMemory::openExisting(name, error);
    reply = memory_ ? "ok existed=" + std::to_string(memory_.existed()) : errorReply(error);
  } else if (command == "map") {
    std::size_t length = 0;
    arguments >> length;
    view_ = memory_.map(length, error);
    reply = view_ ? "ok" : errorReply(error);
  } else if (command == "write") {
    std::size_t offset = 0;
    std::string text;
    arguments >> offset >> text;
    std::memcpy(static_cast<char*>(view_.data()) + offset, text.data(), text.size());
    reply = "ok";
  } else if (command == "writepid") {
    std::size_t offset = 0;
    arguments >> offset;
    auto* word = reinterpret_cast<std::uint32_t*>(static_cast<char*>(view_.data()) + offset);
    // atomic_ref needs an aligned word, so the offset must be a multiple of four.
    std::atomic_ref<std::uint32_t>(*word).store(currentProcessId(), std::memory_order_release);
    reply = "ok";
  } else if (command == "read") {
    std::size_t offset = 0, length = 0;
    arguments >> offset >> length;
    std::string bytes(static_cast<const char*>(view_.data()) + offset, length);
    // Keeps the reply printable: "fromtest" and two zero bytes read as "fromtest..".
    for (char& c : bytes) c = c == '\0' ? '.' : c;
    reply = "ok " + bytes;
  } else if (command == "close") {
    memory_.close();
    reply = "ok";
  } else {
    return false;
  }
  return true;
}

int serveCommands(const MoreCommands& more) {
  SharedMemoryCommands sharedMemory;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string reply;
    try {
      // `more` is asked only about commands unknown here, and tested first because calling an
      // empty std::function throws.
      if (!sharedMemory.answer(command, in, reply) && !(more && more(command, in, reply))) {
        reply = "error unknown command";
      }
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what();
    }
    // std::endl flushes; a reply left in the buffer of a pipe would keep the asking test waiting.
    std::cout << reply << std::endl;
  }
  return 0;
}

}  // namespace platform::testing
