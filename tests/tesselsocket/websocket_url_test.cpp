/*
 * Checks how parse_websocket_url() splits a text into host, path, port and TLS flag, or refuses
 * it. Two tables fix exact results and exact reasons, and a last test feeds in thousands of random
 * texts to check what must hold for any accepted address. A result is read in one order
 * throughout: ok() first, then either the url fields or the error.
 */
#include "websocket_url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tessel::net {
namespace {

struct url_case {
  const char* text;
  const char* host;
  const char* path;
  int port;
  bool tls;
};

class ParsesUrl : public testing::TestWithParam<url_case> {};

TEST_P(ParsesUrl, IntoHostPathPortAndTls) {
  const url_case& c = GetParam();
  const websocket_url_result result = parse_websocket_url(c.text);
  // The fields mean something only after a successful parse, so a refusal stops the case here and
  // prints its reason.
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.url.host, c.host);
  EXPECT_EQ(result.url.path, c.path);
  EXPECT_EQ(result.url.port, c.port);
  EXPECT_EQ(result.url.use_tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsesUrl,
    testing::Values(url_case{"wss://stream.example.net/a/b", "stream.example.net", "/a/b", 443, true},
                    url_case{"ws://127.0.0.1:8765/stream", "127.0.0.1", "/stream", 8765, false},
                    // TLS follows the scheme as well as port 443, so keys never go out in the clear.
                    url_case{"wss://127.0.0.1:8443/stream", "127.0.0.1", "/stream", 8443, true},
                    url_case{"ws://127.0.0.1:443/x", "127.0.0.1", "/x", 443, true},
                    url_case{"ws://example.net", "example.net", "/", 80, false},
                    url_case{"wss://example.net", "example.net", "/", 443, true},
                    url_case{"ws://example.net:50123/", "example.net", "/", 50123, false},
                    url_case{"ws://example.net:65535/", "example.net", "/", 65535, false},
                    url_case{"ws://example.net/v2/iex?x=1", "example.net", "/v2/iex?x=1", 80, false},
                    // Without a scheme the URL is "wss": port 443 unless given, TLS on.
                    url_case{"example.net/feed", "example.net", "/feed", 443, true},
                    url_case{"example.net:9000", "example.net", "/", 9000, true},
                    // A colon at index 3 or 4 is never a port separator.
                    url_case{"abc:8080", "abc:8080", "/", 443, true},
                    url_case{"abcd:8080/p", "abcd:8080", "/p", 443, true},
                    url_case{"ws://abc:8080/p", "abc:8080", "/p", 80, false},
                    url_case{"http://example.net:8080/p", "example.net", "/p", 8080, false}));

struct bad_url_case {
  const char* text;
  const char* reason;
};

class RefusesUrl : public testing::TestWithParam<bad_url_case> {};

// The message must hold both the reason and the text as it was given, so that a log line alone
// shows which URL was wrong.
TEST_P(RefusesUrl, WithAReason) {
  const bad_url_case& c = GetParam();
  const websocket_url_result result = parse_websocket_url(c.text);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  EXPECT_NE(result.error.find(c.text), std::string::npos) << result.error;
}

// The two port reasons divide by form and by value. A sign of plus, a space or trailing letters
// make it no number, while "-1" is a number below the range. The port of twenty digits is too big
// for 64 bits and must still be reported as out of range. 65536 is the first value above the
// limit, and 65535 is accepted in the table above.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusesUrl,
    testing::Values(bad_url_case{"ws://example.net:abc/", "the port is not a number"},
                    bad_url_case{"ws://example.net:/", "the port is not a number"},
                    bad_url_case{"ws://example.net:80x/", "the port is not a number"},
                    bad_url_case{"ws://example.net: 80/", "the port is not a number"},
                    bad_url_case{"ws://example.net:+80/", "the port is not a number"},
                    bad_url_case{"ws://example.net:0/", "the port is out of range"},
                    bad_url_case{"ws://example.net:-1/", "the port is out of range"},
                    bad_url_case{"ws://example.net:65536/", "the port is out of range"},
                    bad_url_case{"ws://example.net:99999999999999999999/", "the port is out of range"},
                    bad_url_case{"ws:///path", "there is no host"}, bad_url_case{"", "there is no host"},
                    bad_url_case{"ws://:8080/", "there is no host"}));

// Texts cut and spliced from URL pieces: each one is either refused with a reason or yields
// a usable address.
TEST(ParsesUrl, AnyTextGivesAnAddressOrAReason) {
  const std::string pieces[] = {"ws",
                                "wss",
                                "://",
                                ":",
                                "/",
                                "127.0.0.1",
                                "abc",
                                "443",
                                "65535",
                                "65536",
                                "-1",
                                "0",
                                "99999999999999999999999",
                                "?",
                                "%",
                                " ",
                                "\xff",
                                "[::1]",
                                ""};
  // The fixed seed repeats the same texts on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20240611);
  // Both ends of this distribution are included, hence the - 1: the 19 pieces have indexes 0 to
  // 18.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // The remainder is 0 to 6 and the loop also runs for n == 0, so a text is joined from one to
    // seven pieces.
    for (int n = static_cast<int>(random() % 7); n >= 0; --n) text += pieces[pick(random)];
    const websocket_url_result result = parse_websocket_url(text);
    if (!result.ok()) continue;
    EXPECT_FALSE(result.url.host.empty()) << text;
    // The slash must be there even when the text has none, because the parser supplies "/" for a
    // missing path.
    EXPECT_EQ(result.url.path.front(), '/') << text;
    EXPECT_GE(result.url.port, 1) << text;
    EXPECT_LE(result.url.port, 65535) << text;
  }
}

}  // namespace
}  // namespace tessel::net
