// BrokerBuy2: the host's order entry.
#include "plugin/core/broker_interface.h"
#include "plugin/core/entry_guard.h"
#include "plugin/core/order_entry.h"
#include "plugin/core/plugin_context.h"

// A null asset or a missing client gives 0 before placeOrder is reached; otherwise its result goes
// back to the host through guarded.
extern "C" int BrokerBuy2(char* asset, int amount, double stopDist, double limit, double* price, int* fill) {
  return kavory::guarded(0, [&] {
    kavory::PluginContext& ctx = kavory::context();
    if (!asset || !ctx.client) return 0;
    return kavory::placeOrder(ctx, asset, amount, stopDist, limit, price, fill);
  });
}
