// Percent-encoding of the caller's values that go into a URL path or query, so that a symbol or
// an id can never add a path segment, a query member or a fragment to a request. Unreserved
// characters (A-Z a-z 0-9 . _ ~ -) pass unchanged, so ordinary symbols and ids reach the
// brokerage exactly as given.
#pragma once

#include <string>
#include <string_view>

namespace kavory {

std::string percentEncode(std::string_view value);

// A comma-joined symbol list: each symbol encoded, the joining commas kept.
std::string percentEncodeList(std::string_view commaJoined);

}  // namespace kavory
