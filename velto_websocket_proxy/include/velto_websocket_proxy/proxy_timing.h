// The timing rules both sides of the proxy link keep, in milliseconds of elapsed time.
#pragma once

#include <cstdint>

namespace velto::websocket {

// Either side sends a `Heartbeat` once it has sent nothing for longer than this.
inline constexpr std::uint64_t kHeartbeatIdleMs = 500;
// A client gives the proxy up after hearing nothing from it for longer than this.
inline constexpr std::uint64_t kProxySilenceLimitMs = 15000;
// The proxy drops a client after hearing nothing from it for longer than this.
inline constexpr std::uint64_t kClientSilenceLimitMs = 30000;
// The proxy waits at most this long for a new websocket to connect.
inline constexpr std::uint64_t kWebsocketConnectWaitMs = 15000;

// How long a client waits for the proxy's answer to each request.
inline constexpr std::uint64_t kRegisterReplyWaitMs = 20000;
inline constexpr std::uint64_t kOpenReplyWaitMs = 30000;
inline constexpr std::uint64_t kCloseReplyWaitMs = 10000;
inline constexpr std::uint64_t kSubscribeReplyWaitMs = 10000;

}  // namespace velto::websocket
