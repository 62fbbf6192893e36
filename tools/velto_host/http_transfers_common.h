// The bookkeeping that every HttpTransfers implementation does the same way, whatever library
// carries the transfers out: handing out ids and copying a reply into the plugin's buffer.
#pragma once

#include <climits>
#include <string>

namespace velto::host {

// The id after `lastId` that `transfers` (a map keyed by id) does not hold, stored back in
// `lastId`. Ids count up and wrap past INT_MAX to 1, never 0, which tells the plugin that a
// transfer did not start.
template <typename Transfers>
int nextFreeId(int& lastId, const Transfers& transfers) {
  do {
    lastId = lastId == INT_MAX ? 1 : lastId + 1;
  } while (transfers.count(lastId) != 0);
  return lastId;
}

// Copies at most `size` bytes of `reply` into `buffer`, followed by a zero byte when it fits;
// returns the number of bytes copied (0 for no buffer or a size below 1).
int copyReply(const std::string& reply, char* buffer, int size);

}  // namespace velto::host
