#include "plugin/core/library_unload.h"

#include <cstddef>
#include <cstdint>

#include "plugin/core/plugin_context.h"
#include "plugin/log/plugin_log.h"
#include "plugin/stream/velto_websocket_proxy_client.h"

namespace kavory {
namespace {

// How long the unload waits for reader threads beyond the stream's own shutdown wait: a thread
// between records leaves within milliseconds; only one inside a host callback takes longer,
// and the host must not be held by it for long.
constexpr std::uint32_t kThreadsBoundMs = 1000;

}  // namespace

void releaseForUnload(bool joinThreads) {
  context().release();
  const std::size_t left = velto::websocket::VeltoWebsocketProxyClient::finishLetGoReaders(kThreadsBoundMs, joinThreads);
  if (left != 0)
    log(ERROR, logtype::kAll, "Unload: %d stream thread(s) still inside a host callback\n", static_cast<int>(left));
  pluginLog().close();
}

}  // namespace kavory
