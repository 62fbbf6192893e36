#include "log_redaction.h"

namespace velto::websocket {

namespace {

constexpr std::string_view kSecretKey = "\"secret\"";
constexpr std::string_view kMask = "***";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The closing quote of the string value that opens at `quote`, or npos.
std::size_t closingQuote(std::string_view text, std::size_t quote) {
  for (std::size_t at = quote + 1; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::size_t key = text.find(kSecretKey);
  if (key == std::string_view::npos) return std::string(text);
  std::string result;
  std::size_t copied = 0;
  for (; key != std::string_view::npos; key = text.find(kSecretKey, key + 1)) {
    std::size_t at = skipBlanks(text, key + kSecretKey.size());
    if (at >= text.size() || text[at] != ':') continue;  // the word as a value, not a member name
    at = skipBlanks(text, at + 1);
    if (at >= text.size() || text[at] != '"') continue;
    const std::size_t close = closingQuote(text, at);
    result.append(text.substr(copied, at + 1 - copied)).append(kMask);
    if (close == std::string_view::npos) return result;
    copied = close;  // the closing quote is copied with what follows
    key = close;
  }
  result.append(text.substr(copied));
  return result;
}

}  // namespace velto::websocket
