// stub_velto_proxy: the stub proxy as a program of its own, for the tests of finding and
// starting the proxy. It takes its object names from STUB_PROXY_QUEUES ("request,event,owner"),
// appends a line of its process id and the arguments it was started with to the file
// STUB_PROXY_START_LOG, and ends on SIGTERM or after 60 s.
// With STUB_PROXY_FLOOD set to a symbol, it plays an authenticated websocket that streams that
// symbol already, and sends its quotes without pause (bursts of 200, then 1 ms), with an error
// element "slow host" after every 1000th, which the plugin shows through the host.
// With STUB_PROXY_FIRST_ENDS_ON_REGISTER set, the first stub of a start log ends on the first
// registration without answering it, as a proxy whose idle timer runs out at that moment does;
// the ones started after it serve as usual.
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

int main(int argc, char** argv) {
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
  const bool first = std::ifstream(startLog).peek() == std::ifstream::traits_type::eof();
  if (first && std::getenv("STUB_PROXY_FIRST_ENDS_ON_REGISTER")) {
    proxy.script([](kavory::testing::StubProxy::Answers& a) { a.registerStatus = std::nullopt; });
    proxy.onRequest([](kavory::testing::StubProxy&, const kavory::testing::ClientRequest& request) {
      if (request.type == velto::websocket::MessageType::Register) stopped = 1;
    });
  }
  const char* flood = std::getenv("STUB_PROXY_FLOOD");
  if (flood)
    proxy.script([](kavory::testing::StubProxy::Answers& a) {
      a.openIsNew = false;
      a.alreadySubscribed = true;
    });
  {
    std::ofstream log(startLog, std::ios::app);
    log << platform::currentProcessId();
    for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
    log << '\n';
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; !stopped && std::chrono::steady_clock::now() - start < std::chrono::seconds(60); ++i) {
    if (!flood) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    proxy.data(proxy.defaultWsId(), std::string(R"([{"T":"q","S":")") + flood + R"(","ap":)" +
                                        std::to_string(100 + i % 50) + R"(,"bp":99}])");
    if (i % 1000 == 999) proxy.data(proxy.defaultWsId(), R"([{"T":"error","code":500,"msg":"slow host"}])");
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
