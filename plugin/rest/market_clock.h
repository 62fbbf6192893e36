// The brokerage's market clock (GET "/v2/clock"): whether the market is open, and when it
// next opens and closes.
#pragma once

#include <cstdint>

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

struct Clock {
  std::int32_t next_close = 0;  // seconds since 1970 UTC; 0 when unreadable
  std::int32_t next_open = 0;
  std::int32_t timestamp = 0;  // the brokerage's time now
  bool is_open = false;
};

Status readRecord(const json::Value& object, Clock& out);

}  // namespace kavory
