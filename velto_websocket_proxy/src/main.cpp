// velto_websocket_proxy: the console program that holds the market-data websocket
// connections of every plugin instance on the machine. The plugin starts it without
// arguments; see command_line.h for the options.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "command_line.h"
#include "platform/interrupt.h"
#include "proxy_log.h"
#include "proxy_timings.h"
#include "service_options.h"
#include "status_query.h"
#include "velto_websocket_proxy.h"

namespace {

// Opened before the program entry runs, closed at process exit, whichever way it comes.
velto::websocket::ProxyLogFile logFile;

void printLine(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void reportFailure(const char* reason) {
  velto::websocket::proxyLog("VeltoWebsocketProxy failed: %s\n", reason);
  std::fprintf(stderr, "VeltoWebsocketProxy failed: %s\n", reason);
}

}  // namespace

int main(int argc, char** argv) {
  using velto::websocket::VeltoWebsocketProxy;
  if (velto::websocket::asksForStatus(argc, argv)) return velto::websocket::printProxyStatus(stdout);
  const velto::websocket::ProxyOptions options = velto::websocket::parseCommandLine(argc, argv);
  if (options.show_usage) {
    std::fputs(velto::websocket::usageText(), stdout);
    return 0;
  }
  tessel::net::set_services_poll_when_idle(!options.park_when_idle);
  // The handler only notes the interrupt; the main loop sees it and ends the process.
  platform::watchInterrupts();
  printLine("VeltoWebsocketProxy Started.");
  try {
    auto proxy =
        std::make_unique<VeltoWebsocketProxy>(options.server_client_capacity, options.log_level,
                                              velto::websocket::proxyTimingsFromEnvironment(), options.park_when_idle);
    switch (proxy->run()) {
      case VeltoWebsocketProxy::Outcome::Interrupted:
        // Ends at once: the proxy is left as it is and no exit line is printed.
        std::exit(0);
      case VeltoWebsocketProxy::Outcome::NotOwner:
        std::exit(-1);
      case VeltoWebsocketProxy::Outcome::Finished:
        break;
    }
  } catch (const std::exception& error) {
    reportFailure(error.what());
  } catch (...) {
    reportFailure("unknown exception");
  }
  printLine("VeltoWebsocketProxy Exit.");
  return 0;
}
