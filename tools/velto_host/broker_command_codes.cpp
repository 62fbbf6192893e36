#include "tools/velto_host/broker_command_codes.h"

#include <charconv>

#include "plugin/core/broker_interface.h"

namespace velto::host {

namespace {

struct NamedCode {
  int code;
  const char* name;
};

constexpr NamedCode kNamedCodes[] = {
    {GET_MAXREQUESTS, "GET_MAXREQUESTS"}, {SET_ORDERTEXT, "SET_ORDERTEXT"}, {SET_SYMBOL, "SET_SYMBOL"},
    {SET_PRICETYPE, "SET_PRICETYPE"},     {SET_ORDERTYPE, "SET_ORDERTYPE"}, {GET_STATUS, "GET_STATUS"},
};

}  // namespace

ParameterKind parameterKindOf(int code) {
  switch (code) {
    case SET_ORDERTEXT:
    case SET_SYMBOL:  // the symbol the host is about to trade (only logged)
      return ParameterKind::Text;
    case GET_POSITION:  // of a symbol
    case GET_FRACTIONABLE:
    case GET_SHORTABLE:
    case GET_EASY_TO_BORROW:
    case GET_MARGINABLE:
      return ParameterKind::SymbolText;
    case WRITE_ASSET_LIST:  // the symbols, or all assets
      return ParameterKind::SymbolList;
    case SET_LOT_AMOUNT:  // of the next order
      return ParameterKind::NumberPointer;
    case GET_STATUS:  // the plugin writes into the buffer: never a number as its address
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
