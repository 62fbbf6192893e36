#include "plugin/rest/json_members.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace kavory::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view skipSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

double textToDouble(std::string_view text) {
  text = skipSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // from_chars takes no sign of its own; a second sign is no number, as for strtod.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0.0;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Overflow and underflow as strtod gives them (infinity or a denormal/zero).
    const std::string copy(text.data(), end - text.data());
    value = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

std::int32_t textToInt32(std::string_view text) {
  text = skipSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Accumulate modulo 2^32: the low 32 bits of the written number, whatever its width.
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<std::uint32_t>(c - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

}  // namespace kavory::json
