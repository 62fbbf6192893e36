/*
 * Checks which bytes go into a URL unchanged and which become % and two uppercase hex digits.
 */
#include "plugin/rest/url_encoding.h"

#include <gtest/gtest.h>

namespace kavory {
namespace {

TEST(PercentEncode, LeavesOrdinarySymbolsAndIdsUnchanged) {
  for (const char* value : {"SPY", "BRK.B", "VELTO_Breakout_42", "904837e3-3b76-47ec-b432-046db621571b", "a~b"})
    EXPECT_EQ(percentEncode(value), value);
}

// A % is itself escaped, so encoding a value twice changes it again. Text beyond ASCII goes byte
// by byte: C3 A9 becomes %C3%A9.
TEST(PercentEncode, EscapesEverythingThatCouldReshapeTheUrl) {
  EXPECT_EQ(percentEncode("../v2/account"), "..%2Fv2%2Faccount");
  EXPECT_EQ(percentEncode("SPY?x=1&y#z"), "SPY%3Fx%3D1%26y%23z");
  EXPECT_EQ(percentEncode("VELTO_SPY Long_17"), "VELTO_SPY%20Long_17");
  EXPECT_EQ(percentEncode("2024-01-02T10:00:00+05:00"), "2024-01-02T10%3A00%3A00%2B05%3A00");
  EXPECT_EQ(percentEncode("a,b%"), "a%2Cb%25");
  EXPECT_EQ(percentEncode("\xC3\xA9\n"), "%C3%A9%0A");
}

// percentEncode would turn these commas into %2C; here they separate symbols and stay, even a
// trailing one.
TEST(PercentEncode, SymbolListsKeepTheirJoiningCommas) {
  EXPECT_EQ(percentEncodeList("SPY,AAPL,BRK.B"), "SPY,AAPL,BRK.B");
  EXPECT_EQ(percentEncodeList("SPY,A&B,"), "SPY,A%26B,");
}

}  // namespace
}  // namespace kavory
