/*
 * Turns a clock reply into a Clock and reports success even when members are missing.
 */
#include "plugin/rest/market_clock.h"

#include <string>

namespace kavory {
namespace {

void readClockTime(const json::Value& object, const char* key, WallSeconds& field) {
  // Starts empty, so an absent or non-string member still overwrites the field instead of leaving
  // an older time in it.
  std::string text;
  json::readText(object, key, text);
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
