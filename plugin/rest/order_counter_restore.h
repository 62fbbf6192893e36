// Continues the day's order numbers after those the brokerage already holds, for a counter
// block that this process has just created: its record starts at zero although orders placed
// earlier today (by this machine, before every instance ended) may carry numbers of today.
#pragma once

#include "plugin/rest/order_counter.h"

namespace kavory {

class KavoryClient;

// Reads the order history newest first, page by page (at most ten requests), and stores the
// record that makes the next number follow the newest order this plugin placed: its sequence
// and block for an order of today, (1, 0) for one of an earlier day. Leaves the record as it is
// when no such order is found.
void restoreOrderCounter(KavoryClient& client, OrderCounter& counter);

}  // namespace kavory
