#include "plugin/rest/reply_reader.h"

#include <rapidjson/error/error.h>

namespace kavory {

bool parseReply(const std::string& text, rapidjson::Document& document, Status& failure) {
  // The iterative parser accepts exactly what the default one does, with the same error codes,
  // but a deeply nested reply cannot exhaust the host thread's stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (!document.HasParseError()) return true;
  failure = {1, "Received parse error when deserializing asset JSON. err=" +
                    std::to_string(static_cast<int>(document.GetParseError())) + "\n" + text};
  return false;
}

bool isErrorObject(const rapidjson::Value& root, Status& error) {
  if (!root.IsObject()) return false;
  const auto message = root.FindMember("message");
  if (message == root.MemberEnd()) return false;
  const auto code = root.FindMember("code");
  error.code = code != root.MemberEnd() && code->value.IsInt() && code->value.GetInt() != 0 ? code->value.GetInt() : 1;
  error.message = message->value.IsString()
                      ? std::string(message->value.GetString(), message->value.GetStringLength())
                      : std::string();
  return true;
}

}  // namespace kavory
