#include "plugin/rest/decimal_text.h"

#include <algorithm>
#include <charconv>

namespace kavory {

std::string fixedDecimals(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 17);
  char text[340];  // the widest double: a sign, 309 digits, the point and 17 decimals
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return {};  // cannot happen within the room above
  return std::string(text, end);
}

}  // namespace kavory
