/*
 * Parses a reply's text into a RapidJSON document and recognises replies that are error objects.
 * parseReply first runs the recursive reader through DepthLimitedHandler, which passes each event
 * on to the document and stops the reader at too deep a nesting. Only in that case is the whole
 * text parsed again iteratively. isErrorObject works on the root of a parsed document.
 */
#include "plugin/rest/reply_reader.h"

#include "plugin/rest/json_members.h"

#include <cstdint>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace kavory {

namespace {

// The brokerage's replies nest a few levels deep. A reply nested deeper than this is handed to
// the iterative parser, which needs no stack per level; the recursive one is faster for the rest.
constexpr int kRecursionLimit = 128;

// Builds the document like the parser's own handler, but stops at kRecursionLimit levels.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(rapidjson::Document& document) : document_(document) {}
  bool tooDeep() const { return tooDeep_; }

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return document_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return document_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return document_.Key(s, n, copy); }
  // enter comes first, so a container beyond the limit never reaches the document.
  bool StartObject() { return enter() && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    // Leaving a container gives its level back, so depth_ measures nesting and not the number of
    // containers: [[],[]] peaks at 2.
    --depth_;
    return document_.EndObject(members);
  }
  bool StartArray() { return enter() && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return document_.EndArray(elements);
  }

 private:
  // Level 128 still passes and level 129 returns false, which ends the parse with an error.
  // tooDeep_ tells that stop apart from malformed text.
  bool enter() {
    if (++depth_ <= kRecursionLimit) return true;
    tooDeep_ = true;
    return false;
  }
  rapidjson::Document& document_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

rapidjson::ParseResult parseRecursively(const std::string& text, rapidjson::Document& document, bool& tooDeep) {
  rapidjson::ParseResult result;
  auto generator = [&](rapidjson::Document& target) {
    DepthLimitedHandler handler(target);
    rapidjson::MemoryStream bytes(text.data(), text.size());
    // This stream skips a leading UTF-8 byte order mark, which the reader would otherwise reject
    // as an invalid value.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
    rapidjson::Reader reader;
    result = reader.Parse<rapidjson::kParseDefaultFlags>(input, handler);
    tooDeep = handler.tooDeep();
    // Populate takes over the built value only when the generator returns true. It does not record
    // a parse error in the document, so the result is handed back separately.
    return !result.IsError();
  };
  document.Populate(generator);
  return result;
}

}  // namespace

bool parseReply(const std::string& text, rapidjson::Document& document, Status& failure) {
  bool tooDeep = false;
  rapidjson::ParseResult result = parseRecursively(text, document, tooDeep);
  if (tooDeep) {
    // Same grammar and error codes, without recursion.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    // Replaces the error of the stopped first pass, so a deep but well-formed reply still
    // succeeds.
    result = rapidjson::ParseResult(document.GetParseError(), document.GetErrorOffset());
  }
  if (!result.IsError()) return true;
  // Written on failure only; the message carries the numeric parse error and the full reply text.
  failure = {1, "Received parse error when deserializing asset JSON. err=" +
                    std::to_string(static_cast<int>(result.Code())) + "\n" + text};
  return false;
}

// The "message" member alone decides; without it, error stays untouched. A code that is absent,
// zero or not a 32-bit integer becomes 1, so an error never carries code 0:
// {"code":0,"message":"x"} gives 1 and "x".
bool isErrorObject(const rapidjson::Value& root, Status& error) {
  const json::Value* message = json::member(root, "message");
  if (!message) return false;
  const json::Value* code = json::member(root, "code");
  error.code = code && code->IsInt() && code->GetInt() != 0 ? code->GetInt() : 1;
  error.message = message->IsString() ? std::string(json::textOf(*message)) : std::string();
  return true;
}

}  // namespace kavory
