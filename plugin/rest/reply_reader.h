// Turns a reply text into a typed Response: the parse, the brokerage's error object, one
// record or map, and lists. Record readers are the readRecord() overloads of the record headers.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <rapidjson/document.h>

#include "plugin/rest/response.h"

namespace kavory {

// Parses `text` as one JSON document; on failure, the status to record.
bool parseReply(const std::string& text, rapidjson::Document& document, Status& failure);

// The brokerage's error object (a root with "message"): its code, or 1 when it carries no
// nonzero integer "code".
bool isErrorObject(const rapidjson::Value& root, Status& error);

namespace detail {
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
}  // namespace detail

// A list reply: the root array, or the first member of the root object that is an array.
// Elements that are not objects are skipped; an empty list is a success.
template <class T>
Status readList(const rapidjson::Value& root, std::vector<T>& out) {
  const rapidjson::Value* array = root.IsArray() ? &root : nullptr;
  if (!array && root.IsObject()) {
    for (const auto& m : root.GetObject())
      if (m.value.IsArray()) {
        array = &m.value;
        break;
      }
  }
  if (!array) return Status::ok();
  out.reserve(out.size() + array->Size());
  for (const auto& element : array->GetArray()) {
    if (!element.IsObject()) continue;
    T record{};
    readRecord(element, record);
    out.push_back(std::move(record));
  }
  return Status::ok();
}

// Reads `text` into `out`, recording the outcome. True when the reply was read (a record, or
// the brokerage's error object); false when it could not be (the caller then cannot know what
// the brokerage did with the request).
template <class T>
bool readReply(const std::string& text, Response<T>& out) {
  rapidjson::Document document;
  Status failure;
  if (!parseReply(text, document, failure)) {
    out.setError(failure);
    return false;
  }
  constexpr bool kList = detail::IsList<T>::value;
  if (!kList && document.IsArray()) {
    out.setError(1, "JSON is an arry type, but the response content is an object.");
    return false;
  }
  if (!document.IsObject() && !document.IsArray()) {
    out.setError(1, "Deserialized valid JSON but it wasn't an object");
    return false;
  }
  try {
    Status error;
    if (isErrorObject(document, error)) {
      out.setError(error);
      return true;
    }
    if constexpr (kList)
      out.setError(readList(document, out.value));
    else
      out.setError(readRecord(document, out.value));
    return true;
  } catch (const std::exception& e) {
    out.setError(1, e.what());
  } catch (...) {
    out.setError(1, "unknown exception");
  }
  return false;
}

}  // namespace kavory
