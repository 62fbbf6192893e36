#include "plugin/core/library_unload.h"

#include "plugin/core/plugin_context.h"
#include "plugin/log/plugin_log.h"
#include "plugin/stream/velto_websocket_proxy_client.h"

namespace kavory {

void releaseForUnload(bool joinThreads) {
  // The stream's reader runs no host code, so its stop is short; under the loader lock it is
  // let finish its last steps alone instead of joined.
  if (!joinThreads) velto::websocket::ProxyReader::forbidJoins();
  context().release();
  pluginLog().close();
}

}  // namespace kavory
