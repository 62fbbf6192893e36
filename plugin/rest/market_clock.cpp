/*
 * Fills a Clock from a JSON object, turning its three time texts into seconds through one helper.
 */
#include "plugin/rest/market_clock.h"

#include <string>

#include "plugin/rest/timestamps.h"

namespace kavory {
namespace {

void readClockTime(const json::Value& object, const char* key, std::int32_t& field) {
  std::string text;
  json::readText(object, key, text);
  // Assigned whatever the parser returns, so no earlier value stays in the field.
  field = parseClockTime(text);
}

}  // namespace

Status readRecord(const json::Value& o, Clock& c) {
  readClockTime(o, "next_close", c.next_close);
  readClockTime(o, "next_open", c.next_open);
  readClockTime(o, "timestamp", c.timestamp);
  json::readFlag(o, "is_open", c.is_open);
  return Status::ok();
}

}  // namespace kavory
