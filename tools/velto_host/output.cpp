/*
 * Renders results, messages and live lines as person text or as JSON lines and writes them to one
 * stream. In person form the whole text is built first and then masked by hideSecrets; in JSON
 * form toJson masks each text value before it is escaped. Both forms end in writeLine, which
 * clears the spinner and holds the mutex while it writes. The same mutex guards the list of
 * secrets and is not recursive, so hideSecrets must have returned before writeLine locks it.
 */
#include "tools/velto_host/output.h"

#include <algorithm>

#include "tools/velto_host/terminal_spinner.h"

namespace velto::host {

namespace {

constexpr std::size_t kShortestHiddenSecret = 4;

std::string scalarText(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return "-";
    case JsonValue::Kind::Bool:
      return value.asBool() ? "true" : "false";
    case JsonValue::Kind::Integer:
      return std::to_string(value.asInteger());
    case JsonValue::Kind::Number:
      return formatNumberForPerson(value.asNumber());
    case JsonValue::Kind::Text:
      return value.asText();
    default:
      // Nested arrays and objects become compact JSON within the line. No filter is needed here,
      // since Output::result masks the finished person text.
      return toJson(value, nullptr);
  }
}

// key=value, with the value quoted when it would not read as one word.
std::string pairText(const std::string& key, const JsonValue& value) {
  std::string text = scalarText(value);
  if (value.kind() == JsonValue::Kind::Text && (text.empty() || text.find(' ') != std::string::npos)) {
    text = "\"" + text + "\"";
  }
  return key + "=" + text;
}

// Judged by the first item alone. An empty array is no table, which lets appendTable call front()
// without a check.
bool isTable(const JsonValue& value) {
  return value.kind() == JsonValue::Kind::Array && !value.items().empty() &&
         value.items().front().kind() == JsonValue::Kind::Object;
}

// The records of a list, one row each, in columns named after the first record's members.
void appendTable(const JsonValue& rows, std::string& out) {
  // The first record decides the columns: a later record that lacks one shows "-" there, and
  // members that only later records have are not shown.
  std::vector<std::string> columns;
  for (const auto& [key, member] : rows.items().front().members()) columns.push_back(key);
  std::vector<std::vector<std::string>> cells;
  cells.push_back(columns);
  for (const auto& row : rows.items()) {
    std::vector<std::string> line;
    for (const auto& column : columns) {
      const JsonValue* member = row.find(column);
      line.push_back(member != nullptr ? scalarText(*member) : "-");
    }
    cells.push_back(std::move(line));
  }
  // The header row is in cells too, so a column is at least as wide as its name: under "symbol",
  // AAPL is padded by two spaces to six characters.
  std::vector<std::size_t> widths(columns.size(), 0);
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : cells) {
    std::string text = " ";
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += ' ';
      text += line[i];
      // The last column gets no padding, so rows do not end in blanks.
      if (i + 1 < line.size()) text.append(widths[i] - line[i].size(), ' ');
    }
    out += '\n';
    out += text;
  }
}

}  // namespace

std::string formatForPerson(const CommandResult& result) {
  std::string out = result.cmd + (result.ok ? ": ok" : ": FAILED");
  if (!result.error.empty()) out += ": " + result.error;
  // Tables are gathered apart and added after the loop, so that the plain pairs stay together on
  // the first line even when a table comes between them.
  std::string tables;
  for (const auto& [key, member] : result.data.members()) {
    if (isTable(member)) {
      tables += "\n  " + key + ":";
      appendTable(member, tables);
    } else if (member.kind() == JsonValue::Kind::Array) {
      std::string joined;
      for (const auto& item : member.items()) joined += (joined.empty() ? "" : ",") + scalarText(item);
      out += "  " + key + "=" + (joined.empty() ? "-" : joined);
    } else {
      out += "  " + pairText(key, member);
    }
  }
  out += tables;
  for (const auto& line : result.lines) out += "\n" + line;
  return out;
}

Output::Output(std::FILE* out, bool json, TerminalSpinner* spinner) : out_(out), json_(json), spinner_(spinner) {}

void Output::addSecret(const std::string& secret) {
  if (secret.size() < kShortestHiddenSecret) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Logging in again with the same secret must not lengthen the list, which hideSecrets walks for
  // each text.
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(secret);
}

std::string Output::hideSecrets(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string shown = text;
  for (const auto& secret : secrets_) {
    // The search goes on behind the three characters of the mask, so text already replaced is not
    // scanned again for this secret.
    for (std::size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 3)) {
      shown.replace(at, secret.size(), "***");
    }
  }
  return shown;
}

void Output::result(const CommandResult& result) {
  if (!json_) {
    writeLine(hideSecrets(formatForPerson(result)));
    return;
  }
  // The command's own members come after cmd and ok, and error comes last, only when there is one.
  // The free-form lines of the result appear in person form only.
  JsonValue line = JsonValue::object();
  line.set("cmd", result.cmd);
  line.set("ok", result.ok);
  for (const auto& [key, member] : result.data.members()) line.set(key, member);
  if (!result.error.empty()) line.set("error", result.error);
  writeLine(toJson(line, [this](const std::string& text) { return hideSecrets(text); }));
}

void Output::message(const std::string& text) {
  // Line ends are cut because writeLine adds its own; otherwise a plugin message ending in one
  // would leave an empty line behind it.
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  if (!json_) {
    writeLine(hideSecrets(trimmed));
    return;
  }
  JsonValue line = JsonValue::object();
  line.set("cmd", "message");
  line.set("text", trimmed);
  writeLine(toJson(line, [this](const std::string& shown) { return hideSecrets(shown); }));
}

void Output::liveLine(const std::string& line) {
  if (!json_) writeLine(hideSecrets(line));
}

void Output::echo(const std::string& commandLine) {
  if (!json_) writeLine("> " + hideSecrets(commandLine));
}

void Output::prompt(const std::string& text) {
  if (spinner_ != nullptr) spinner_->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // In JSON mode out_ must carry nothing but JSON lines. The flush is needed because a prompt has
  // no newline to push it out.
  std::FILE* to = json_ ? stderr : out_;
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

void Output::writeLine(const std::string& line) {
  if (spinner_ != nullptr) spinner_->clear();
  // One lock spans text, newline and flush, so lines from two threads cannot mix.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace velto::host
