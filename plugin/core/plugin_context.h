// The plugin's one process-wide state: built when the library loads, destroyed when it unloads.
// Only the host's thread changes it; entry points are never re-entered.
#pragma once

#include "plugin/core/host_functions.h"

namespace kavory {

struct PluginContext {
  HostFunctions host;

  // Destroys what the context owns, in the order the unload needs.
  void release();
};

PluginContext& context();

}  // namespace kavory
