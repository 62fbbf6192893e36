/*
 * Runs BrokerCommand 2001 against a fake host with canned HTTP replies and checks the CSV file it
 * leaves in the Log folder. The fixture logs in to paper and answers the asset requests for SPY
 * and QQQ, so a test mostly adds quotes and settings. Price and spread come from the quote answer,
 * name and lot amount from the asset answer, and both meet in one row per symbol. The argument is
 * either a symbol text or 0, which lists the tradable equities.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/plugin/core/trading_fixture.h"
#include "tests/support/comma_locale.h"

namespace kavory {
namespace {

using Messages = std::vector<std::string>;

const std::string kHeader =
    "Name,Price,Spread,RollLong,RollShort,PIP,PIPCost,MarginCost,Leverage,LotAmount,Commission,Symbol,Type,"
    "Description";

class AssetListTest : public testing::TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    loginPaper();
    // The name carries quotation marks so that the row has to double them. SPY is fractionable and
    // QQQ is not, so with a fractional lot amount of 0.1 their rows end up with 0.100000 and 1.
    host_.reply("GET", "/v2/assets/SPY", R"({"symbol":"SPY","name":"SPDR \"S&P\" Trust","fractionable":true})");
    host_.reply("GET", "/v2/assets/QQQ", R"({"symbol":"QQQ","name":"Invesco QQQ","fractionable":false})");
  }

  // The default name is the file of the paid data plan; with paidDataPlan off the rows go to
  // AssetsKavoryPaper.csv instead.
  std::vector<std::string> file(const char* name = "AssetsKavory.csv") const { return lines(dir_ / "Log" / name); }
  // The command takes its argument as an integer, so the text travels as an address and must stay
  // alive during the call.
  static std::uintptr_t text(char* t) { return reinterpret_cast<std::uintptr_t>(t); }
};

TEST_F(AssetListTest, GivenSymbolsAreListedWithOneQuoteRequest) {
  settings().fractionalLotAmount = 0.1;
  // QQQ is left out on purpose: its row is still written, with zeros for price and spread. SPY's
  // spread is 500.25 - 500 = 0.25.
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"SPY":{"ap":500.25,"bp":500}}})");
  char symbols[] = "SPY, QQQ";
  EXPECT_EQ(BrokerCommand(2001, text(symbols)), 0);
  EXPECT_STREQ(symbols, "SPY, QQQ");  // the host's text stays as it was
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").size(), 1u);
  EXPECT_EQ(callsTo("/v2/assets/SPY").size(), 1u);
  EXPECT_EQ(callsTo("/v2/assets/QQQ").size(), 1u);
  EXPECT_EQ(file(), (std::vector<std::string>{
                        kHeader,
                        R"(SPY,500.250000,0.250000,0.0,0.0,0.01,0.01,-100,1,0.100000,0.000,SPY,0,"SPDR ""S&P"" Trust")",
                        R"(QQQ,0.000000,0.000000,0.0,0.0,0.01,0.01,-100,1,1,0.000,QQQ,0,"Invesco QQQ")"}));
  EXPECT_EQ(host_.messages(),
            (Messages{"Generating Asset List...", "Asset SPY", "Asset QQQ", "no quote found for QQQ"}));
}

// With a decimal comma 500.25 would be written as 500,250000 and push every later column one to
// the right.
TEST_F(AssetListTest, RowsKeepTheirColumnsWhateverLocaleTheHostSet) {
  testing::CommaLocale comma;
  KAVORY_SKIP_WITHOUT(comma);
  settings().fractionalLotAmount = 0.1;
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"SPY":{"ap":500.25,"bp":500}}})");
  char symbols[] = "SPY";
  EXPECT_EQ(BrokerCommand(2001, text(symbols)), 0);
  EXPECT_EQ(file().at(1),
            R"(SPY,500.250000,0.250000,0.0,0.0,0.01,0.01,-100,1,0.100000,0.000,SPY,0,"SPDR ""S&P"" Trust")");
}

TEST_F(AssetListTest, QuoteWithOneSideOfTheBookGivesNoSpread) {
  // The host takes the file's spread for every simulated trade: neither the whole price nor a
  // negative one.
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"SPY":{"ap":500.25,"bp":0},"QQQ":{"ap":0,"bp":400}}})");
  char symbols[] = "SPY,QQQ";
  BrokerCommand(2001, text(symbols));
  const auto rows = file();
  ASSERT_EQ(rows.size(), 3u);
  // A match at position 0 means the row starts with this text. Plain subtraction would give SPY a
  // spread of 500.25 and QQQ one of -400.
  EXPECT_EQ(rows[1].rfind("SPY,500.250000,0.000000,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("QQQ,0.000000,0.000000,", 0), 0u) << rows[2];
}

TEST_F(AssetListTest, UnknownSymbolIsShownAndSkipped) {
  // The quote request fails too, yet the run goes on: QQQ still gets its row, without a price.
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"code":50000000,"message":"down"})");
  host_.reply("GET", "/v2/assets/NOPE", R"({"code":40410000,"message":"asset not found"})");
  char symbols[] = "NOPE,QQQ";
  BrokerCommand(2001, text(symbols));
  EXPECT_EQ(file().size(), 2u);
  EXPECT_EQ(host_.messages(),
            (Messages{"Generating Asset List...", "asset not found", "Asset QQQ", "no quote found for QQQ"}));
}

TEST_F(AssetListTest, EveryTradableEquityWithoutSymbols) {
  settings().paidDataPlan = false;
  host_.reply("GET", "/v2/assets?asset_class=us_equity&status=active",
              R"([{"symbol":"AAA","name":"A","tradable":true},{"symbol":"BBB","tradable":false},)"
              R"({"symbol":"CCC","name":"C","tradable":true,"fractionable":true}])");
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{"AAA":{"ap":2,"bp":1},"CCC":{"ap":4,"bp":3}}})");
  EXPECT_EQ(BrokerCommand(2001, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Log" / "AssetsKavory.csv"));
  // BBB is not tradable, so two rows follow the header and the quote request below names only AAA
  // and CCC.
  const auto rows = file("AssetsKavoryPaper.csv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].substr(0, 4), "AAA,");
  EXPECT_EQ(rows[2], R"(CCC,4.000000,1.000000,0.0,0.0,0.01,0.01,-100,1,1.000000,0.000,CCC,0,"C")");
  EXPECT_EQ(callsTo("/v2/stocks/quotes/latest").at(0).url,
            testing::kData + "/v2/stocks/quotes/latest?symbols=AAA,CCC,");
}

TEST_F(AssetListTest, FailedAssetListWritesTheHeaderOnly) {
  // The header is written even when the list fails, and with no symbols left no quotes are asked
  // for.
  host_.reply("GET", "/v2/assets?asset_class", R"({"code":50000000,"message":"down"})");
  BrokerCommand(2001, 0);
  EXPECT_EQ(file(), (std::vector<std::string>{kHeader}));
  EXPECT_TRUE(callsTo("/quotes/").empty());
}

TEST_F(AssetListTest, HostAbortStopsBeforeTheAssetItAborts) {
  host_.reply("GET", "/v2/assets/", R"({"symbol":"X","name":"X"})");
  host_.reply("GET", "/v2/stocks/quotes/latest", R"({"quotes":{}})");
  char symbols[] = "A,B,C,D";
  // The fake host's transfers poll the progress function twice each. In order: the quote
  // request, then per asset its request and the row's own call; the third row's call aborts.
  const int perRequest = 2;
  const int perRow = perRequest + 1;
  // This is call 2 + 2 * 3 + 2 + 1 = 11: calls 1 and 2 belong to the quotes, 3 to 8 to two full
  // rows, 9 and 10 to the third asset's request.
  host_.abortProgressOnCall(perRequest + 2 * perRow + perRequest + 1);
  BrokerCommand(2001, text(symbols));
  const auto rows = file();
  EXPECT_EQ(rows.size(), 3u);  // header and two rows
  EXPECT_EQ(host_.messages().back(), "Asset X");
  EXPECT_EQ(callsTo("/v2/assets/").size(), 3u);  // the fourth asset is not looked at
}

TEST_F(AssetListTest, MissingLogFolderWritesNothing) {
  // Without the folder the file cannot be opened, and the command must find that out before it
  // shows a message or spends a request.
  std::filesystem::remove_all(dir_ / "Log");
  char symbols[] = "SPY";
  EXPECT_EQ(BrokerCommand(2001, text(symbols)), 0);
  EXPECT_TRUE(host_.messages().empty());
  EXPECT_TRUE(host_.calls().empty());
}

}  // namespace
}  // namespace kavory
