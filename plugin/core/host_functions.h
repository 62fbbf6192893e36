// The functions the host lends the plugin, as stored by BrokerOpen and BrokerHTTP.
#pragma once

#include <string>

#include <type_traits>

#include "plugin/core/broker_interface.h"
#include "plugin/rest/host_calls.h"

namespace kavory {

// One table, lent to the REST clients as it is (HostCalls).
using HostFunctions = HostCalls;
static_assert(std::is_same_v<decltype(HostFunctions::error), HostErrorFn> &&
                  std::is_same_v<decltype(HostFunctions::progress), HostProgressFn> &&
                  std::is_same_v<decltype(HostFunctions::send), HostSendFn> &&
                  std::is_same_v<decltype(HostFunctions::status), HostStatusFn> &&
                  std::is_same_v<decltype(HostFunctions::result), HostResultFn> &&
                  std::is_same_v<decltype(HostFunctions::free), HostFreeFn>,
              "the table holds the host's functions as the host lends them");

// Shows a message in the host's window; nothing happens before BrokerOpen provided the function.
void showError(const char* text);
void showError(const std::string& text);

// Calls the host's progress function; true means carry on (also when the host lent none).
bool hostProgress(int progress);

}  // namespace kavory
