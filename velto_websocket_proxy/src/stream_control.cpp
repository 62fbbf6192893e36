/*
 * Picks the steering messages out of the market-data stream in two stages. mayBeControl() is a
 * cheap test on the first bytes, so that prices need no parsing; readStreamControl() then parses a
 * whole message and decides by its content. isAuthentication() applies the same parsing to text
 * sent by a client.
 */
#include "stream_control.h"

#include <rapidjson/document.h>

#include <algorithm>

namespace velto::websocket {

namespace {

// The view points into the parsed document and must not outlive it. A missing or non-string member
// gives an empty view.
std::string_view textOf(const rapidjson::Value& object, const char* name) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return {};
  return {member->value.GetString(), member->value.GetStringLength()};
}

std::vector<std::string> listOf(const rapidjson::Value& object, const char* name) {
  std::vector<std::string> symbols;
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsArray()) return symbols;
  for (const rapidjson::Value& symbol : member->value.GetArray())
    if (symbol.IsString()) symbols.emplace_back(symbol.GetString(), symbol.GetStringLength());
  return symbols;
}

}  // namespace

bool mayBeControl(std::string_view start) {
  // The stream writes compact JSON: [{"T":"success"..., [{"T":"error"..., [{"T":"subscription"...
  static constexpr std::string_view kHead = "[{\"T\":\"";
  const std::size_t head = std::min(start.size(), kHead.size());
  // Compares only as much as has arrived: `[{"T` still passes, and so does an empty start, as the
  // deciding letter may be yet to come.
  if (start.substr(0, head) != kHead.substr(0, head)) return false;
  if (start.size() <= kHead.size()) return true;
  const char kind = start[kHead.size()];
  // "success" and "subscription" share the "s". A false positive costs only a parse, since
  // readStreamControl() checks the full word.
  return kind == 's' || kind == 'e';
}

StreamControl readStreamControl(std::string_view message) {
  StreamControl control;
  rapidjson::Document document;
  // Iterative parsing keeps deeply nested input from using up the call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(message.data(), message.size());
  if (document.HasParseError() || !document.IsArray()) return control;
  // One array may hold several messages, and their results add up: the first error is kept, while
  // a later subscription replaces an earlier one.
  for (const rapidjson::Value& element : document.GetArray()) {
    if (!element.IsObject()) continue;
    const std::string_view kind = textOf(element, "T");
    if (kind == "success") {
      const std::string_view text = textOf(element, "msg");
      if (text == "connected") control.greeted = true;
      if (text == "authenticated") control.authenticated = true;
    } else if (kind == "error" && !control.error) {
      const auto code = element.FindMember("code");
      // A code that is missing or not an integer shows as "?"; code 402 with msg "auth failed"
      // gives "auth failed (402)".
      const std::string number =
          code != element.MemberEnd() && code->value.IsInt64() ? std::to_string(code->value.GetInt64()) : "?";
      control.error = std::string(textOf(element, "msg")) + " (" + number + ")";
    } else if (kind == "subscription") {
      control.subscription = KindLists{listOf(element, "quotes"), listOf(element, "trades")};
    }
  }
  return control;
}

bool isAuthentication(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return !document.HasParseError() && document.IsObject() && textOf(document, "action") == "auth";
}

}  // namespace velto::websocket
