/*
 * Calls the host through pointers read from the shared context each time, skipping null ones.
 */
#include "plugin/core/host_functions.h"

#include <string>

#include "plugin/core/plugin_context.h"

namespace kavory {

void showError(const char* text) {
  if (HostErrorFn fn = context().host.error) fn(text);
}

void showError(const std::string& text) { showError(text.c_str()); }

bool hostProgress(int progress) {
  HostProgressFn fn = context().host.progress;
  // Only a host answer of 0 gives false.
  return !fn || fn(progress) != 0;
}

}  // namespace kavory
