// The one reader of JSON object members into record fields, shared by every REST record and by
// the market-data stream. A member that is absent, or whose JSON type does not fit the field,
// leaves the field as it was: replies omit members freely and readers never clear fields.
//
//   text     a JSON string
//   flag     JSON true or false
//   number   any JSON number, or a string read by the C text-to-double rules (leading
//            numeric part, 0 when there is none) - the brokerage sends amounts as strings
//   integer  a JSON number that fits 32 bits signed or unsigned (low 32 bits, as signed),
//            or a string read by the C base-10 text-to-integer rules; fractions and wider
//            numbers are not read
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace kavory::json {

using Value = rapidjson::Value;

// The member's value, or null when the object has no such member (or is not an object). The
// first of several members with the same name counts. Compares length and first byte before
// calling memcmp: most keys are a letter or two and most comparisons fail early.
inline const Value* member(const Value& object, std::string_view key) {
  if (!object.IsObject()) return nullptr;
  for (auto m = object.MemberBegin(), end = object.MemberEnd(); m != end; ++m) {
    const Value& name = m->name;
    if (name.GetStringLength() != key.size()) continue;
    const char* text = name.GetString();
    if (key.empty() || (text[0] == key[0] && std::memcmp(text, key.data(), key.size()) == 0)) return &m->value;
  }
  return nullptr;
}

inline std::string_view textOf(const Value& string) { return {string.GetString(), string.GetStringLength()}; }

// Leading numeric part of `text` as the C library reads it in the "C" locale; 0 when none.
// Independent of the host process's locale, which may use a decimal comma.
double textToDouble(std::string_view text);
// Leading base-10 integer of `text` (blanks, sign, digits), cut to its low 32 bits; 0 when none.
std::int32_t textToInt32(std::string_view text);

inline void readText(const Value& object, std::string_view key, std::string& field) {
  const Value* v = member(object, key);
  if (v && v->IsString()) field.assign(v->GetString(), v->GetStringLength());
}

inline void readFlag(const Value& object, std::string_view key, bool& field) {
  const Value* v = member(object, key);
  if (v && v->IsBool()) field = v->GetBool();
}

inline void readNumber(const Value& object, std::string_view key, double& field) {
  const Value* v = member(object, key);
  if (!v) return;
  if (v->IsNumber())
    field = v->GetDouble();
  else if (v->IsString())
    field = textToDouble(textOf(*v));
}

inline void readInteger(const Value& object, std::string_view key, std::int32_t& field) {
  const Value* v = member(object, key);
  if (!v) return;
  if (v->IsInt())
    field = v->GetInt();
  else if (v->IsUint())
    field = static_cast<std::int32_t>(v->GetUint());
  else if (v->IsString())
    field = textToInt32(textOf(*v));
}

// An enumeration written as one of `texts` (indexed by value). A text outside the table, the
// empty text of an absent member included, reads as the first value.
template <class E, std::size_t N>
E enumerationOf(std::string_view text, const std::array<std::string_view, N>& texts) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return static_cast<E>(0);
}

template <class E, std::size_t N>
void readEnumeration(const Value& object, std::string_view key, E& field,
                     const std::array<std::string_view, N>& texts) {
  const Value* v = member(object, key);
  field = enumerationOf<E>(v && v->IsString() ? textOf(*v) : std::string_view{}, texts);
}

}  // namespace kavory::json
