// The digest a plugin opens the proxy's websocket with, in place of its secret.
#include "plugin/stream/credential_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace kavory {
namespace {

std::string hex(const CredentialDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) text += {kHex[byte >> 4], kHex[byte & 0xf]};
  return text;
}

TEST(CredentialDigestTest, Sha256GivesTheStandardsVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.size();
}

TEST(CredentialDigestTest, EveryKeyAndSecretHasItsOwn) {
  // The soak's watch (bench/soak/broadcast_watch.py) computes the same.
  EXPECT_EQ(hex(credentialDigest("KEY", "SECRET")), hex(sha256("kavory stream credentials\n3:KEY6:SECRET")));
  EXPECT_NE(credentialDigest("KEY", "SECRET"), credentialDigest("KEY", "SECRET2"));
  EXPECT_NE(credentialDigest("AB", "C"), credentialDigest("A", "BC")) << "another split of the same bytes";
}

}  // namespace
}  // namespace kavory
