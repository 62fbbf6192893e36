// What one command did, as the output shows it: the command word, success, an error text and the
// result members (in the order a reader expects them).
#pragma once

#include <string>
#include <vector>

#include "tools/velto_host/json_value.h"

namespace velto::host {

struct CommandResult {
  std::string cmd;
  bool ok = true;
  std::string error;                     // why it failed; empty on success
  JsonValue data = JsonValue::object();  // result members
  std::vector<std::string> lines;        // extra lines for a person (help text); not in JSON

  CommandResult() = default;
  explicit CommandResult(std::string word) : cmd(std::move(word)) {}

  static CommandResult failure(std::string word, std::string why) {
    CommandResult result(std::move(word));
    result.ok = false;
    result.error = std::move(why);
    return result;
  }
  CommandResult& set(const std::string& key, JsonValue value) {
    data.set(key, std::move(value));
    return *this;
  }
  CommandResult& fail(std::string why) {
    ok = false;
    error = std::move(why);
    return *this;
  }
};

}  // namespace velto::host
