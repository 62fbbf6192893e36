/*
 * Runs on the asking side: finds the serving proxy through the status object, leaves an ask there
 * and polls until it is answered. Failure to find a live proxy and failure to get an answer both
 * end in exit status 1 with a text to print.
 */
#include "status_query.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"

namespace velto::websocket {

bool asksForStatus(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--status") return true;
  return false;
}

StatusAnswer askProxyStatus(const std::string& name, std::chrono::milliseconds wait) {
  int error = 0;
  std::optional<StatusBlock> block = StatusBlock::open(name, error);
  const std::uint32_t pid = block ? block->proxyPid() : 0;
  // The stored pid alone is not enough: a proxy that ended without clearing it leaves it behind.
  if (pid == 0 || !platform::isProcessAlive(pid)) return {1, "No velto_websocket_proxy runs.\n"};
  const std::uint64_t ask = block->ask();
  const platform::MonotonicTime start = platform::MonotonicClock::now();
  // Answers are compared by number, so one that covers a later ask also ends this wait. A proxy
  // that dies meanwhile ends it before `wait` is over.
  while (block->answered() < ask) {
    if (platform::MonotonicClock::now() - start > wait || !platform::isProcessAlive(pid))
      return {1, "velto_websocket_proxy (pid " + std::to_string(pid) + ") did not answer.\n"};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {0, "pid=" + std::to_string(pid) + " " + block->readLine() + "\n"};
}

int printProxyStatus(std::FILE* out) {
  const StatusAnswer answer = askProxyStatus();
  std::fputs(answer.text.c_str(), out);
  return answer.exit_status;
}

}  // namespace velto::websocket
