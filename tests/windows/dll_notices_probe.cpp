// Loads the plugin as the host does, runs one thread of its own while it is loaded and unloads
// it, printing a line after each step, so that the plugin's attach and detach lines can be seen
// in their place: process attach, the thread's attach and detach, and the detach at unload.
#include <cstdio>
#include <string>
#include <thread>

#include "platform/dynamic_library.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string error;
  platform::DynamicLibrary plugin = platform::DynamicLibrary::load(argv[1], error);
  if (!plugin) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  std::puts("loaded");
  std::fflush(stdout);
  std::thread([] {}).join();
  std::puts("joined");
  std::fflush(stdout);
  plugin.unload();
  std::puts("unloaded");
  return 0;
}
