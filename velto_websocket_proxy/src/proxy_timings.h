// How long the proxy waits for what, in wall-clock milliseconds.
#pragma once

#include <cstdint>

#include "velto_websocket_proxy/proxy_timing.h"

namespace velto::websocket {

struct ProxyTimings {
  // A heartbeat goes out once the broadcast queue was quiet for longer than this.
  std::uint64_t heartbeat_idle_ms = kHeartbeatIdleMs;
  // A client that sent nothing for longer than this is dropped.
  std::uint64_t client_silence_limit_ms = kClientSilenceLimitMs;
  // A new websocket that is not connected by then is given up.
  std::uint64_t connect_wait_ms = kWebsocketConnectWaitMs;
  // The proxy ends this long after its last client left.
  std::uint64_t idle_shutdown_ms = 10000;
  // A proxy that finds the owner object taken looks again after this pause.
  std::uint64_t owner_recheck_ms = 500;
  // The status line goes to the log this often.
  std::uint64_t status_every_ms = 60000;
  // A request reserved on the request queue and still not published after this long is taken
  // for one whose writer ended while writing it, and passed over: it would hold back every
  // request behind it. A live writer publishes within microseconds.
  std::uint64_t abandoned_request_ms = 1000;
};

// The program's timings. In the proxy of the test host folder (built with KAVORY_TEST_HOOKS) four
// of them can be shortened through the environment, each read only when set to a positive number
// of milliseconds; the proxy users get has the defaults alone:
//   VELTO_PROXY_TEST_CLIENT_SILENCE_MS  client_silence_limit_ms
//   VELTO_PROXY_TEST_CONNECT_WAIT_MS    connect_wait_ms
//   VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS   idle_shutdown_ms
//   VELTO_PROXY_TEST_STATUS_EVERY_MS    status_every_ms
ProxyTimings proxyTimingsFromEnvironment();

}  // namespace velto::websocket
