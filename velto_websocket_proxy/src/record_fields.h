// Reading the fixed-size text fields of a request that another process wrote: a field
// without its terminator ends at the field's end instead of running into what follows.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace velto::websocket {

template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

}  // namespace velto::websocket
