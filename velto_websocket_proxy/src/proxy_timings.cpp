/*
 * Returns the default timings, which a build with KAVORY_TEST_HOOKS lets environment variables
 * replace one by one.
 */
#include "proxy_timings.h"

#include <cstdlib>

namespace velto::websocket {

#if defined(KAVORY_TEST_HOOKS)
namespace {

void overrideFromEnvironment(const char* name, Millis& value) {
  const char* text = std::getenv(name);
  // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // The whole text must be a number: "1500" gives 1500 ms, while "15s" and "0" leave the default.
  if (end != text && *end == '\0' && parsed > 0) value = Millis(static_cast<Millis::rep>(parsed));
}

}  // namespace
#endif

ProxyTimings proxyTimingsFromEnvironment() {
  ProxyTimings timings;
#if defined(KAVORY_TEST_HOOKS)
  overrideFromEnvironment("VELTO_PROXY_TEST_CLIENT_SILENCE_MS", timings.client_silence_limit);
  overrideFromEnvironment("VELTO_PROXY_TEST_CONNECT_WAIT_MS", timings.connect_wait);
  overrideFromEnvironment("VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS", timings.idle_shutdown);
  overrideFromEnvironment("VELTO_PROXY_TEST_STATUS_EVERY_MS", timings.status_every);
#endif
  return timings;
}

}  // namespace velto::websocket
