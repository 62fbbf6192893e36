#include "plugin/core/plugin_settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "plugin/rest/json_members.h"

namespace kavory {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void trimLeft(std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  s.erase(0, i);
}

void trimBoth(std::string& s) {
  trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.pop_back();
}

// For numbers a value is cut at its last "//". A URL carries "//" after its scheme, so for
// the endpoint keys only a "//" with white space before it starts a comment.
enum class CommentRule { LastSlashes, SpacedSlashes };

// A line (already trimmed on the left) that begins with "//", ";" or "#": the last two are how
// ini files usually switch a line off.
bool isComment(const std::string& line) {
  return line.compare(0, 2, "//") == 0 || (!line.empty() && (line[0] == ';' || line[0] == '#'));
}

// Offers `line` (already trimmed on the left) to the reader of `key`; the text after the first
// "=", cut at its comment and trimmed, when the line sets that key.
bool valueFor(const std::string& line, const char* key, CommentRule rule, std::string& value) {
  if (isComment(line)) return false;
  if (line.find(key) == std::string::npos) return false;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  value = line.substr(eq + 1);
  if (rule == CommentRule::LastSlashes) {
    const size_t cut = value.rfind("//");
    if (cut != std::string::npos) value.erase(cut);
  } else {
    for (size_t at = value.find("//"); at != std::string::npos; at = value.find("//", at + 1)) {
      if (at > 0 && isSpace(value[at - 1])) {
        value.erase(at);
        break;
      }
    }
  }
  trimBoth(value);
  return true;
}

// Read with a point whatever locale the host set. A file written with a decimal comma ("0,1"),
// which was read that way under a host with such a locale, keeps its meaning.
double decimalOf(std::string value) {
  if (value.find('.') == std::string::npos && value.find(',') == value.rfind(','))
    if (const std::size_t comma = value.find(','); comma != std::string::npos) value[comma] = '.';
  return json::textToDouble(value);
}

long long toInteger(const std::string& value) { return std::strtoll(value.c_str(), nullptr, 10); }
std::uint8_t lowByte(const std::string& value) { return static_cast<std::uint8_t>(toInteger(value) & 0xFF); }

// A key whose only values are 0 and 1: anything else gives the default and a warning.
void readSwitch(const std::string& line, const char* key, bool fallback, bool& target,
                std::vector<std::string>& warnings) {
  std::string value;
  if (!valueFor(line, key, CommentRule::LastSlashes, value)) return;
  if (value == "0" || value == "1") {
    target = value == "1";
    return;
  }
  target = fallback;
  warnings.push_back(std::string(key) + " = \"" + value + "\" is neither 0 nor 1; the default " +
                     (fallback ? "1" : "0") + " is used");
}

// A level of 0 to 5: anything else gives the default and a warning.
void readLevel(const std::string& line, const char* key, std::uint8_t fallback, std::uint8_t& target,
               std::vector<std::string>& warnings) {
  std::string value;
  if (!valueFor(line, key, CommentRule::LastSlashes, value)) return;
  if (value.size() == 1 && value[0] >= '0' && value[0] <= '5') {
    target = static_cast<std::uint8_t>(value[0] - '0');
    return;
  }
  target = fallback;
  warnings.push_back(std::string(key) + " = \"" + value + "\" is not a level from 0 to 5; the default " +
                     std::to_string(fallback) + " is used");
}

void readUrl(const std::string& line, const char* key, std::string& target) {
  std::string value;
  if (!valueFor(line, key, CommentRule::SpacedSlashes, value)) return;
  // Paths are appended to the base ("/v2/account"), so a trailing slash would double.
  while (!value.empty() && value.back() == '/') value.pop_back();
  target = value;
}

}  // namespace

void PluginSettings::loadLine(std::string line) {
  trimLeft(line);
  std::string value;
  if (valueFor(line, "KavoryPaidDataPlan", CommentRule::LastSlashes, value)) paidDataPlan = toInteger(value) != 0;
  if (valueFor(line, "KavoryLogLevel", CommentRule::LastSlashes, value)) logLevel = lowByte(value);
  if (valueFor(line, "KavoryLogType", CommentRule::LastSlashes, value)) logType = lowByte(value);
  if (valueFor(line, "KavoryUseWebsocket", CommentRule::LastSlashes, value)) useWebsocket = toInteger(value) != 0;
  if (valueFor(line, "KavoryFractionalLotAmount", CommentRule::LastSlashes, value))
    fractionalLotAmount = decimalOf(value);
  readSwitch(line, "KavoryIdleWait", kDefaultIdleWait, idleWait, warnings);
  readLevel(line, "KavoryProxyLogLevel", kDefaultProxyLogLevel, proxyLogLevel, warnings);
  readUrl(line, "KavoryLiveUrl", liveUrl);
  readUrl(line, "KavoryPaperUrl", paperUrl);
  readUrl(line, "KavoryDataUrl", dataUrl);
  readUrl(line, "KavoryStreamUrl", streamUrl);
}

void PluginSettings::loadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) loadLine(line);
}

PluginSettings& settings() {
  // Constructed once even when two threads arrive together; never destroyed, so that code
  // running while the library unloads can still read it.
  static PluginSettings* instance = [] {
    auto* s = new PluginSettings();
    s->loadFile("./Velto.ini");
    s->loadFile("./VeltoFix.ini");
    return s;
  }();
  return *instance;
}

}  // namespace kavory
