/*
 * Fills account records from a JSON object, one member per field. The full account takes its
 * amounts through the balance overload, so both records read them by the same rules. Both readers
 * return ok whatever the object holds, so a missing member shows only as a field left at its
 * earlier value.
 */
#include "plugin/rest/account.h"

namespace kavory {

using namespace json;

Status readRecord(const Value& o, AccountBalance& a) {
  readNumber(o, "buying_power", a.buying_power);
  readNumber(o, "cash", a.cash);
  readInteger(o, "daytrade_count", a.daytrade_count);
  readNumber(o, "daytrading_buying_power", a.daytrading_buying_power);
  readNumber(o, "equity", a.equity);
  readNumber(o, "initial_margin", a.initial_margin);
  readNumber(o, "last_equity", a.last_equity);
  readNumber(o, "last_maintenance_margin", a.last_maintenance_margin);
  readNumber(o, "long_market_value", a.long_market_value);
  readNumber(o, "maintenance_margin", a.maintenance_margin);
  readNumber(o, "portfolio_value", a.portfolio_value);
  readNumber(o, "regt_buying_power", a.regt_buying_power);
  readNumber(o, "short_market_value", a.short_market_value);
  return Status::ok();
}

Status readRecord(const Value& o, Account& a) {
  // The cast picks the AccountBalance overload; passing a itself would choose this function again
  // and recurse without end.
  readRecord(o, static_cast<AccountBalance&>(a));
  readFlag(o, "account_blocked", a.account_blocked);
  readText(o, "account_number", a.account_number);
  readText(o, "created_at", a.created_at);
  readText(o, "currency", a.currency);
  readText(o, "id", a.id);
  readInteger(o, "multiplier", a.multiplier);
  readFlag(o, "pattern_day_trader", a.pattern_day_trader);
  readFlag(o, "shorting_enabled", a.shorting_enabled);
  readText(o, "sma", a.sma);
  readText(o, "status", a.status);
  readFlag(o, "trade_suspended_by_user", a.trade_suspended_by_user);
  readFlag(o, "trading_blocked", a.trading_blocked);
  readFlag(o, "transfers_blocked", a.transfers_blocked);
  return Status::ok();
}

}  // namespace kavory
