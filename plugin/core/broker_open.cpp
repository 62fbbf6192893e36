// The two entry points the host calls first: BrokerOpen names the plugin and takes the host's
// message and progress functions, BrokerHTTP takes its HTTP functions and makes the market-data
// stream object, which login opens.
#include <cstring>

#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/stream/kavory_md_ws.h"

namespace {
constexpr char kPluginName[] = "Kavory";
constexpr int kBrokerInterfaceVersion = 2;
}  // namespace

extern "C" int BrokerOpen(char* name, HostErrorFn error, HostProgressFn progress) {
  if (name) std::memcpy(name, kPluginName, sizeof kPluginName);  // 7 bytes, within the host's 32
  kavory::PluginContext& ctx = kavory::context();
  ctx.host.error = error;
  ctx.host.progress = progress;
  kavory::pluginLog().setName(kPluginName);
  return kBrokerInterfaceVersion;
}

extern "C" int BrokerHTTP(HostSendFn send, HostStatusFn status, HostResultFn result, HostFreeFn free) {
  kavory::PluginContext& ctx = kavory::context();
  ctx.host.send = send;
  ctx.host.status = status;
  ctx.host.result = result;
  ctx.host.free = free;
  // A new stream replaces the old one, which stops its reader thread on the way out.
  return kavory::guarded(0, [&] {
    if (kavory::settings().useWebsocket) {
      velto::websocket::ProxyClientSetup setup;
      setup.idleWait = kavory::settings().idleWait;
      setup.launchArguments = velto::websocket::logLevelArguments(kavory::settings().proxyLogLevel);
      kavory::StreamSettings streamSettings;
      streamSettings.priceType = [] { return kavory::settings().priceType; };
      streamSettings.paidDataPlan = [] { return kavory::settings().paidDataPlan; };
      ctx.stream = kavory::makeKavoryStream(ctx.host.error, ctx.host.progress, std::move(setup),
                                            std::move(streamSettings));
    }
    return 1;
  });
}
