// The plugin's side of "is the stream alive": the plugin's version, the stream's state, the
// symbols it holds, and where each seen symbol's last price came from and how old it is.
// BrokerCommand GET_STATUS (2009) writes it into the host's text buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kavory {

struct PluginContext;

// Bytes of the buffer that GET_STATUS's parameter points to; the line is cut to fit with its
// terminating zero.
inline constexpr std::size_t kStatusTextSize = 4096;

// e.g. "version=0.1.1 stream=authenticated subscribed=AAPL,MSFT prices=[AAPL stream 2s, MSFT rest 0s, IBM none]".
// A price's age is `now` less the price's own time ("?" when it had none).
std::string pluginStatusLine(PluginContext& ctx, std::chrono::sys_seconds now);

}  // namespace kavory
