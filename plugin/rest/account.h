// The account as GET "/v2/account" describes it: the full record for login, and the amounts
// alone for the host's balance queries.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

// The amounts the host's balance queries need; the full account extends them.
struct AccountBalance {
  double buying_power = 0;
  double cash = 0;
  double daytrading_buying_power = 0;
  double equity = 0;
  double initial_margin = 0;
  double last_equity = 0;
  double last_maintenance_margin = 0;
  double long_market_value = 0;
  double maintenance_margin = 0;
  double portfolio_value = 0;
  double regt_buying_power = 0;
  double short_market_value = 0;
  std::int32_t daytrade_count = 0;
};

struct Account : AccountBalance {
  std::int32_t multiplier = 0;
  bool account_blocked = false;
  bool pattern_day_trader = false;
  bool shorting_enabled = false;
  bool trade_suspended_by_user = false;
  bool trading_blocked = false;
  bool transfers_blocked = false;
  std::string account_number;
  std::string created_at;  // as sent
  std::string currency;
  std::string id;
  std::string sma;  // a number the brokerage sends as a string; kept as text
  std::string status;
};

Status readRecord(const json::Value& object, Account& out);
Status readRecord(const json::Value& object, AccountBalance& out);

}  // namespace kavory
