// What the proxy compares to share a websocket only between clients of one key: a SHA-256
// digest of the key and the secret, so that the secret itself never reaches shared memory.
//
// Pure function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kavory {

using CredentialDigest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes` (FIPS 180-4).
CredentialDigest sha256(std::string_view bytes);

// The digest of a key and its secret, as the proxy's open request carries it.
CredentialDigest credentialDigest(std::string_view key, std::string_view secret);

}  // namespace kavory
