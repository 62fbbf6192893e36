/*
 * Compares order bodies with literal expected strings, so member order, spacing, quoting and
 * number formats are all fixed by these cases. A new order is built from numbers plus the lot
 * amount, whose decimal count decides how a fractional quantity is written, while a replacement
 * takes its prices as finished text. The later cases check the number formatting underneath both,
 * including under a locale that writes a decimal comma.
 */
#include "plugin/rest/order_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin/rest/decimal_text.h"
#include "tests/support/comma_locale.h"

namespace kavory {
namespace {

// NaN marks a price as not given and leaves its member out of the body. Zero can't do that job,
// because a limit of 0 is written as "0.000000".
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The tag is cut to 32 characters while the number is kept whole. Forty x's with number 7 give 6 +
// 32 + 2 = 40 characters.
TEST(ClientOrderId, JoinsPrefixTagAndNumber) {
  EXPECT_EQ(clientOrderId("", 41), "VELTO_41");
  EXPECT_EQ(clientOrderId("Breakout", 42), "VELTO_Breakout_42");
  EXPECT_EQ(clientOrderId(std::string(40, 'x'), 7), "VELTO_" + std::string(32, 'x') + "_7");
}

TEST(NewOrderBody, WritesMembersInOrderWithoutBlanks) {
  EXPECT_EQ(newOrderBody("SPY", OrderSide::buy, OrderType::limit, TimeInForce::day, 10, 412.5, kNone, 1, "VELTO_7"),
            R"({"symbol":"SPY","qty":10,"side":"buy","type":"limit","time_in_force":"day",)"
            R"("limit_price":"412.500000","client_order_id":"VELTO_7"})");
  EXPECT_EQ(newOrderBody("AAPL", OrderSide::sell, OrderType::stop_limit, TimeInForce::gtc, 3, 0, 99.125, 1, "VELTO_8"),
            R"({"symbol":"AAPL","qty":3,"side":"sell","type":"stop_limit","time_in_force":"gtc",)"
            R"("limit_price":"0.000000","stop_price":"99.125000","client_order_id":"VELTO_8"})");
  EXPECT_EQ(
      newOrderBody("SPY", OrderSide::buy, OrderType::market, TimeInForce::fok, 1, kNone, kNone, 1, "VELTO_9"),
      R"({"symbol":"SPY","qty":1,"side":"buy","type":"market","time_in_force":"fok","client_order_id":"VELTO_9"})");
}

// A whole quantity goes out as a bare number and a fractional one as quoted text, with as many
// decimals as the lot amount has. With a lot of 0.001, 0.333333333 becomes "0.333", while 3.0 with
// a lot of 0.1 stays 3.
TEST(NewOrderBody, WritesFractionalQuantitiesWithTheLotAmountsDecimals) {
  const struct {
    double qty, lot;
    const char* written;
  } cases[] = {
      {3.0, 0.1, "3"},         {2.5, 0.1, "\"2.5\""},    {0.333333333, 0.001, "\"0.333\""},
      {0.3, 0.1, "\"0.3\""},   {1.75, 0.25, "\"1.75\""}, {0.00000001, 0.00000001, "\"0.00000001\""},
      {-2.5, 0.5, "\"-2.5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qty);
    const std::string body =
        newOrderBody("X", OrderSide::buy, OrderType::market, TimeInForce::day, c.qty, kNone, kNone, c.lot, "V");
    // The comma closes the match, so a quantity with extra digits, such as 3.0 in place of 3,
    // would not pass.
    EXPECT_NE(body.find(std::string("\"qty\":") + c.written + ","), std::string::npos) << body;
  }
}

TEST(NewOrderBody, EscapesTextsAsJsonRequires) {
  EXPECT_EQ(
      newOrderBody("A\"B\\", OrderSide::buy, OrderType::market, TimeInForce::day, 1, kNone, kNone, 1, "VELTO_x\"y_1"),
      R"({"symbol":"A\"B\\","qty":1,"side":"buy","type":"market","time_in_force":"day",)"
      R"("client_order_id":"VELTO_x\"y_1"})");
}

TEST(LotAmountDecimals, CountsTheFractionDigits) {
  EXPECT_EQ(lotAmountDecimals(0.001), 3);
  EXPECT_EQ(lotAmountDecimals(0.5), 1);
  EXPECT_EQ(lotAmountDecimals(1), 0);
  EXPECT_EQ(lotAmountDecimals(0.25), 2);
  EXPECT_EQ(lotAmountDecimals(kNone), 0);
  EXPECT_EQ(lotAmountDecimals(0.07), 2);
  EXPECT_EQ(lotAmountDecimals(-12.125), 3);
  EXPECT_EQ(lotAmountDecimals(0.29999999999), 1);  // cut to eight decimals first
  EXPECT_EQ(lotAmountDecimals(0.00000001), 8);
  EXPECT_EQ(lotAmountDecimals(0.000000001), 0);
  EXPECT_EQ(lotAmountDecimals(std::numeric_limits<double>::infinity()), 0);
}

// Unlike in a new order, the quantity is quoted with six decimals even when whole, so 5 becomes
// "5.000000". A price is copied as passed: "3" stays "3".
TEST(ReplacementBody, WritesQuantityAsFixedTextAndOnlyGivenPrices) {
  EXPECT_EQ(replacementBody(5, TimeInForce::gtc, "412.500000", "", "VELTO_SPY_43"),
            R"({"qty":"5.000000","time_in_force":"gtc","limit_price":"412.500000","client_order_id":"VELTO_SPY_43"})");
  EXPECT_EQ(replacementBody(2.5, TimeInForce::day, "", "3", "VELTO_44"),
            R"({"qty":"2.500000","time_in_force":"day","stop_price":"3","client_order_id":"VELTO_44"})");
}

TEST(OrderBodies, KeepTheDecimalPointWhateverLocaleTheHostSet) {
  // Under the host's decimal comma, half a share went out as "0" and a limit as "412,500000".
  testing::CommaLocale comma;
  KAVORY_SKIP_WITHOUT(comma);
  EXPECT_EQ(lotAmountDecimals(0.1), 1);
  const std::string body =
      newOrderBody("SPY", OrderSide::buy, OrderType::limit, TimeInForce::day, 0.5, 412.5, 99.25, 0.1, "V");
  EXPECT_NE(body.find(R"("qty":"0.5")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("limit_price":"412.500000","stop_price":"99.250000")"), std::string::npos) << body;
  EXPECT_EQ(replacementBody(2.5, TimeInForce::day, fixedDecimals(412.5, 6), "", "V"),
            R"({"qty":"2.500000","time_in_force":"day","limit_price":"412.500000","client_order_id":"V"})");
}

// Exact ties go to the even digit, so -0.125 gives -0.12 and 0.5 gives 0. 2.675 is stored slightly
// below its decimal value and gives 2.67. A negative count of decimals acts as zero, and the
// largest double needs 309 digits, so no short fixed buffer would hold the result.
TEST(FixedDecimals, RoundsAsPrintfInTheCLocale) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {412.5, 6, "412.500000"},
      {-0.125, 2, "-0.12"},
      {2.675, 2, "2.67"},
      {0.5, 0, "0"},
      {1e21, 1, "1000000000000000000000.0"},
      {0.1, 17, "0.10000000000000001"},
      {3, -1, "3"},
      {std::numeric_limits<double>::infinity(), 6, "inf"},
      {-std::numeric_limits<double>::max(), 0,
       "-17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045895"
       "351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586850845513394230458323"
       "6903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"}};
  for (const auto& c : cases) EXPECT_EQ(fixedDecimals(c.value, c.decimals), c.text) << c.value;
}

}  // namespace
}  // namespace kavory
