// The functions the host lends the plugin, as stored by BrokerOpen and BrokerHTTP.
#pragma once

#include <string>

#include "plugin/core/broker_interface.h"

namespace kavory {

struct HostFunctions {
  HostErrorFn error = nullptr;
  HostProgressFn progress = nullptr;
  HostSendFn send = nullptr;
  HostStatusFn status = nullptr;
  HostResultFn result = nullptr;
  HostFreeFn free = nullptr;
};

// Shows a message in the host's window; nothing happens before BrokerOpen provided the function.
void showError(const char* text);
void showError(const std::string& text);

// Calls the host's progress function; true means carry on (also when the host lent none).
bool hostProgress(int progress);

}  // namespace kavory
