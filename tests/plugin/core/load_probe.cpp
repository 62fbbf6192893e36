// Loads the plugin the way the host does, opens it and unloads it; the test reads what it printed.
#include <cstdio>
#include <string>

#include "platform/dynamic_library.h"
#include "plugin/core/broker_interface.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string error;
  {
    platform::DynamicLibrary plugin = platform::DynamicLibrary::load(argv[1], error);
    if (!plugin) {
      std::printf("load failed: %s\n", error.c_str());
      return 1;
    }
    auto open = reinterpret_cast<BrokerOpenFn>(plugin.symbol("BrokerOpen"));
    auto http = reinterpret_cast<BrokerHTTPFn>(plugin.symbol("BrokerHTTP"));
    if (!open || !http) return 1;
    char name[32] = {};
    const int version = open(name, nullptr, nullptr);
    http(nullptr, nullptr, nullptr, nullptr);
    std::printf("name=%s version=%d\n", name, version);
    std::fflush(stdout);
  }
  std::printf("unloaded\n");
  return 0;
}
