/*
 * Both public functions run the same byte loop and differ only in whether a comma passes
 * unchanged. A percent sign is escaped as well, so encoding a value twice changes it again.
 */
#include "plugin/rest/url_encoding.h"

namespace kavory {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

void encodeInto(std::string& out, std::string_view value, bool keepCommas) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    // A negative char would index outside the digit table. Byte 0xC3 splits into 12 and 3 and
    // becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepCommas && c == ',')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string percentEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  encodeInto(out, value, false);
  return out;
}

std::string percentEncodeList(std::string_view commaJoined) {
  std::string out;
  out.reserve(commaJoined.size());
  encodeInto(out, commaJoined, true);
  return out;
}

}  // namespace kavory
