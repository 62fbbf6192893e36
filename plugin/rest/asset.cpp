/*
 * Copies one asset object into an Asset and returns ok even when members are missing, so a reused
 * record keeps its old values for whatever the reply omits.
 */
#include "plugin/rest/asset.h"

namespace kavory {

using namespace json;

Status readRecord(const Value& o, Asset& a) {
  readText(o, "class", a.class_);
  readFlag(o, "easy_to_borrow", a.easy_to_borrow);
  readText(o, "exchange", a.exchange);
  readText(o, "id", a.id);
  readFlag(o, "marginable", a.marginable);
  readFlag(o, "shortable", a.shortable);
  readText(o, "status", a.status);
  readText(o, "symbol", a.symbol);
  readFlag(o, "tradable", a.tradable);
  readFlag(o, "fractionable", a.fractionable);
  readText(o, "name", a.name);
  return Status::ok();
}

}  // namespace kavory
