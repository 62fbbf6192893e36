/*
 * Turns JsonValue trees into compact JSON through RapidJSON, turns numbers into text, and holds
 * the operations that build and search the trees. toJson starts the recursive write at the root,
 * and write hands the same filter down to each nested value. Object members live in a vector, so
 * they are written in the order they were set and a lookup is a linear scan.
 */
#include "tools/velto_host/json_value.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>

namespace velto::host {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using Filter = std::function<std::string(const std::string&)>;

// An empty filter, such as one made from nullptr, leaves the text as it is.
void writeText(Writer& writer, const std::string& text, const Filter& filter) {
  const std::string shown = filter ? filter(text) : text;
  writer.String(shown.c_str(), static_cast<rapidjson::SizeType>(shown.size()));
}

void write(Writer& writer, const JsonValue& value, const Filter& filter) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      writer.Null();
      break;
    case JsonValue::Kind::Bool:
      writer.Bool(value.asBool());
      break;
    case JsonValue::Kind::Integer:
      writer.Int64(value.asInteger());
      break;
    case JsonValue::Kind::Number:
      // RapidJSON's writer by default refuses NaN and infinities and writes nothing, which would
      // leave a key without a value; null keeps the JSON well formed.
      if (std::isfinite(value.asNumber())) {
        writer.Double(value.asNumber());
      } else {
        writer.Null();
      }
      break;
    case JsonValue::Kind::Text:
      writeText(writer, value.asText(), filter);
      break;
    case JsonValue::Kind::Array:
      writer.StartArray();
      for (const auto& item : value.items()) write(writer, item, filter);
      writer.EndArray();
      break;
    case JsonValue::Kind::Object:
      writer.StartObject();
      for (const auto& [key, member] : value.members()) {
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        write(writer, member, filter);
      }
      writer.EndObject();
      break;
  }
}

}  // namespace

// The kind stays as it was: on a value not made by object() the member is stored, but write passes
// over it.
JsonValue& JsonValue::set(const std::string& key, JsonValue value) {
  for (auto& [existing, member] : members_) {
    if (existing == key) {
      member = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(key, std::move(value));
  return *this;
}

// The pointer aims into members_, so a later set that adds a member can invalidate it.
const JsonValue* JsonValue::find(const std::string& key) const {
  for (const auto& [existing, member] : members_) {
    if (existing == key) return &member;
  }
  return nullptr;
}

JsonValue& JsonValue::push(JsonValue value) {
  items_.push_back(std::move(value));
  return *this;
}

std::string toJson(const JsonValue& value, const Filter& filter) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  write(writer, value, filter);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string formatNumber(double value) {
  if (!std::isfinite(value)) return "-";
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.Double(value);
  std::string text(buffer.GetString(), buffer.GetSize());
  // Whole numbers lose the ending that the writer gives them: 187.0 becomes 187, while 187.5
  // stays.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string formatNumberForPerson(double value) {
  if (!std::isfinite(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

}  // namespace velto::host
