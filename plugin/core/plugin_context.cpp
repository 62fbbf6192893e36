#include "plugin/core/plugin_context.h"

namespace kavory {

void PluginContext::release() {}

PluginContext& context() {
  // Never destroyed by the runtime: the unload hook releases what it owns in a known order,
  // while the proxy client's reader thread may still be finishing.
  static PluginContext* instance = new PluginContext();
  return *instance;
}

}  // namespace kavory
