/*
 * Forwards messages and progress to the process-wide context's host table, looked up on each call,
 * so later changes to it apply.
 */
#include "plugin/core/host_functions.h"

#include <string>

#include "plugin/core/plugin_context.h"

namespace kavory {

void showError(const char* text) { context().host.showError(text); }

void showError(const std::string& text) { context().host.showError(text); }

bool hostProgress(int progress) { return context().host.keepGoing(progress); }

}  // namespace kavory
