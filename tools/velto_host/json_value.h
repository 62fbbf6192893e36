// A small JSON value for the host's results: built by the commands, written by the output as one
// JSON line or as readable text. Members keep the order in which they were set.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velto::host {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Integer, Number, Text, Array, Object };

  JsonValue() = default;
  JsonValue(bool value) : kind_(Kind::Bool), bool_(value) {}
  JsonValue(int value) : kind_(Kind::Integer), integer_(value) {}
  JsonValue(long long value) : kind_(Kind::Integer), integer_(value) {}
  JsonValue(double value) : kind_(Kind::Number), number_(value) {}  // NaN and infinities are written as null
  JsonValue(const char* value) : kind_(Kind::Text), text_(value) {}
  JsonValue(std::string value) : kind_(Kind::Text), text_(std::move(value)) {}

  static JsonValue array() { return JsonValue(Kind::Array); }
  static JsonValue object() { return JsonValue(Kind::Object); }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool asBool() const { return bool_; }
  long long asInteger() const { return integer_; }
  double asNumber() const { return kind_ == Kind::Integer ? static_cast<double>(integer_) : number_; }
  const std::string& asText() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

  // Object: sets a member, replacing one of the same key in its place.
  JsonValue& set(const std::string& key, JsonValue value);
  // Null when the object has no such member (or this is no object).
  const JsonValue* find(const std::string& key) const;
  // Array: appends.
  JsonValue& push(JsonValue value);

 private:
  explicit JsonValue(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  long long integer_ = 0;
  double number_ = 0;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Writes the value as compact JSON on one line; every text passes through `filter` first (the
// output hides secrets with it).
std::string toJson(const JsonValue& value, const std::function<std::string(const std::string&)>& filter);

// A number for scripts: the shortest text that reads back to the same double ("-" for NaN).
std::string formatNumber(double value);
// A number for a person: ten significant digits, so that a spread of 0.03999999999999204
// (ask minus bid in binary floating point) shows as 0.04.
std::string formatNumberForPerson(double value);

}  // namespace velto::host
