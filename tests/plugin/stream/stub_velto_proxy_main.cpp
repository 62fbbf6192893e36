// stub_velto_proxy: the stub proxy as a program of its own, for the tests of finding and
// starting the proxy. It takes its object names from STUB_PROXY_QUEUES ("request,event,owner"),
// appends its process id to the file STUB_PROXY_START_LOG, and ends on SIGTERM or after 60 s.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "stub_proxy.h"

namespace {
volatile std::sig_atomic_t stopped = 0;
}

int main() {
  const char* queues = std::getenv("STUB_PROXY_QUEUES");
  const char* startLog = std::getenv("STUB_PROXY_START_LOG");
  if (!queues || !startLog) return 2;
  const std::string names = queues;
  const std::size_t comma = names.find(',');
  const std::size_t second = names.find(',', comma + 1);
  if (comma == std::string::npos || second == std::string::npos) return 2;
  std::signal(SIGTERM, [](int) { stopped = 1; });

  kavory::testing::StubProxy proxy(
      {names.substr(0, comma), names.substr(comma + 1, second - comma - 1), names.substr(second + 1)});
  std::ofstream(startLog, std::ios::app) << platform::currentProcessId() << "\n";
  for (int i = 0; i < 6000 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
