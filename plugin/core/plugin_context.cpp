#include "plugin/core/plugin_context.h"

#include "platform/clock.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/throttler.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

template <class T>
Response<T> noDataYet() {
  Response<T> r;
  r.code = 1;
  r.message = "No Data";
  return r;
}

}  // namespace

PluginContext::PluginContext()
    : lastQuotes(noDataYet<QuoteMap>()), lastTrades(noDataYet<TradeMap>()), nowMillis(&platform::wallClockMillis) {}

PluginContext::~PluginContext() { release(); }

void PluginContext::release() {
  // The stream first: its reader thread may still log. Then the clients,
  // which hold the throttler's address and the order counter, and the throttler last.
  stream.reset();
  dataClient.reset();
  client.reset();
  throttler.reset();
}

PluginContext& context() {
  // Never destroyed by the runtime: the unload hook releases what it owns in a known order,
  // while the proxy client's reader thread may still be finishing.
  static PluginContext* instance = new PluginContext();
  return *instance;
}

}  // namespace kavory
