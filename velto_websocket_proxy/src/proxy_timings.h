// How long the proxy waits for what. Every one of them is measured on the monotonic clock.
#pragma once

#include <chrono>

#include "velto_websocket_proxy/proxy_timing.h"

namespace velto::websocket {

using Millis = std::chrono::milliseconds;

struct ProxyTimings {
  // A heartbeat goes out once the broadcast queue was quiet for longer than this.
  Millis heartbeat_idle{kHeartbeatIdleMs};
  // A client that sent nothing for longer than this is dropped.
  Millis client_silence_limit{kClientSilenceLimitMs};
  // A new websocket that is not connected by then is given up.
  Millis connect_wait{kWebsocketConnectWaitMs};
  // The proxy ends this long after its last client left.
  Millis idle_shutdown{10000};
  // A proxy that finds the owner object taken looks again after this pause.
  Millis owner_recheck{500};
  // The status line goes to the log this often.
  Millis status_every{60000};
  // A request reserved on the request queue and still not published after this long is taken
  // for one whose writer ended while writing it, and passed over: it would hold back every
  // request behind it. A live writer publishes within microseconds.
  Millis abandoned_request{1000};
};

// The program's timings. In the proxy of the test host folder (built with KAVORY_TEST_HOOKS) four
// of them can be shortened through the environment, each read only when set to a positive number
// of milliseconds; the proxy users get has the defaults alone:
//   VELTO_PROXY_TEST_CLIENT_SILENCE_MS  client_silence_limit
//   VELTO_PROXY_TEST_CONNECT_WAIT_MS    connect_wait
//   VELTO_PROXY_TEST_IDLE_SHUTDOWN_MS   idle_shutdown
//   VELTO_PROXY_TEST_STATUS_EVERY_MS    status_every
ProxyTimings proxyTimingsFromEnvironment();

}  // namespace velto::websocket
