// What the parameter of each broker command code is, so that the host can pass a typed value as
// BrokerCommand's pointer-sized parameter, and the codes that have a name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velto::host {

enum class ParameterKind {
  Integer,        // the value itself (absent: 0)
  Text,           // a pointer to a writable zero-terminated text; required
  SymbolText,     // a text that is one symbol; required
  SymbolList,     // a text of symbols separated by ",", or null when absent
  NumberPointer,  // a pointer to a 64-bit float; required
  StatusBuffer,   // a pointer to a writable text buffer of kStatusBufferSize bytes; no value given
};

// The bytes of GET_STATUS's buffer, into which the plugin writes its status line.
inline constexpr std::size_t kStatusBufferSize = 4096;

ParameterKind parameterKindOf(int code);

// The code of a command name ("SET_ORDERTEXT") or of a decimal number ("131").
std::optional<int> commandCodeOf(const std::string& nameOrNumber);
// The name of a code, or empty when it has none.
std::string commandNameOf(int code);

}  // namespace velto::host
