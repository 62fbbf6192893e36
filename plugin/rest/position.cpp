/*
 * Copies a position from a JSON object into the struct, each member under the key of its own name,
 * using the reader for its kind: number, enumeration or text.
 */
#include "plugin/rest/position.h"

namespace kavory {

using namespace json;

Status readRecord(const Value& o, Position& p) {
  readNumber(o, "avg_entry_price", p.avg_entry_price);
  readNumber(o, "change_today", p.change_today);
  readNumber(o, "cost_basis", p.cost_basis);
  readNumber(o, "current_price", p.current_price);
  readNumber(o, "lastday_price", p.lastday_price);
  readNumber(o, "market_value", p.market_value);
  readNumber(o, "unrealized_intraday_pl", p.unrealized_intraday_pl);
  readNumber(o, "unrealized_intraday_plpc", p.unrealized_intraday_plpc);
  readNumber(o, "unrealized_pl", p.unrealized_pl);
  readNumber(o, "qty", p.qty);
  readEnumeration(o, "asset_class", p.asset_class, kAssetClassTexts);
  readEnumeration(o, "side", p.side, kPositionSideTexts);
  readText(o, "asset_id", p.asset_id);
  readText(o, "exchange", p.exchange);
  readText(o, "symbol", p.symbol);
  // The status is ok whatever the readers found, so it does not tell a caller that a member was
  // absent.
  return Status::ok();
}

}  // namespace kavory
