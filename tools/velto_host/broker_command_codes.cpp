#include "tools/velto_host/broker_command_codes.h"

#include <charconv>

namespace velto::host {

namespace {

struct NamedCode {
  int code;
  const char* name;
};

constexpr NamedCode kNamedCodes[] = {
    {45, "GET_MAXREQUESTS"}, {131, "SET_ORDERTEXT"}, {132, "SET_SYMBOL"},
    {151, "SET_PRICETYPE"},  {157, "SET_ORDERTYPE"}, {kGetStatusCode, "GET_STATUS"},
};

}  // namespace

ParameterKind parameterKindOf(int code) {
  switch (code) {
    case 131:   // order text
    case 132:   // the symbol the host is about to trade (only logged)
      return ParameterKind::Text;
    case 53:    // position of a symbol
    case 2002:  // asset flags of a symbol
    case 2003:
    case 2004:
    case 2005:
      return ParameterKind::SymbolText;
    case 2001:  // asset list: the symbols, or all assets
      return ParameterKind::SymbolList;
    case 139:   // lot amount of the next order
      return ParameterKind::NumberPointer;
    case kGetStatusCode:  // the plugin writes into the buffer: never a number as its address
      return ParameterKind::StatusBuffer;
    default:
      return ParameterKind::Integer;
  }
}

std::optional<int> commandCodeOf(const std::string& nameOrNumber) {
  for (const auto& named : kNamedCodes) {
    if (nameOrNumber == named.name) return named.code;
  }
  int code = 0;
  const char* end = nameOrNumber.data() + nameOrNumber.size();
  auto [stop, error] = std::from_chars(nameOrNumber.data(), end, code);
  if (nameOrNumber.empty() || error != std::errc() || stop != end) return std::nullopt;
  return code;
}

std::string commandNameOf(int code) {
  for (const auto& named : kNamedCodes) {
    if (code == named.code) return named.name;
  }
  return {};
}

}  // namespace velto::host
