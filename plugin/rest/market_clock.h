// The brokerage's market clock (GET "/v2/clock"): whether the market is open, and when it
// next opens and closes.
#pragma once

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"
#include "plugin/rest/timestamps.h"

namespace kavory {

struct Clock {
  WallSeconds next_close{};  // the epoch when unreadable
  WallSeconds next_open{};
  WallSeconds timestamp{};  // the brokerage's time now
  bool is_open = false;
};

Status readRecord(const json::Value& object, Clock& out);

}  // namespace kavory
