#include "plugin/rest/bar.h"

#include "plugin/rest/timestamps.h"

namespace kavory {

using namespace json;

Status readRecord(const Value& o, Bar& b) {
  readText(o, "t", b.t);
  b.time = parseTime(b.t);
  readNumber(o, "o", b.o);
  readNumber(o, "h", b.h);
  readNumber(o, "l", b.l);
  readNumber(o, "c", b.c);
  readInteger(o, "v", b.v);
  return Status::ok();
}

Status readRecord(const Value& o, BarPage& page) {
  readText(o, "next_page_token", page.next_page_token);
  const Value* bars = member(o, "bars");
  if (!bars || !bars->IsArray()) return Status::ok();
  page.bars.reserve(page.bars.size() + bars->Size());
  for (const auto& element : bars->GetArray()) {
    // Bars are read in the reply's order; an element that is not an object is no bar.
    if (!element.IsObject()) continue;
    readRecord(element, page.bars.emplace_back());
  }
  return Status::ok();
}

}  // namespace kavory
