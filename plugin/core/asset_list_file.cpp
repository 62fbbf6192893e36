#include "plugin/core/asset_list_file.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugin/core/host_functions.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"
#include "plugin/rest/decimal_text.h"
#include "plugin/rest/kavory_client.h"
#include "plugin/rest/kavory_data_client.h"
#include "plugin/rest/prices.h"

namespace kavory {
namespace {

// The fourteen columns stand in the order of the two row formats in writeRow, so a column added
// here needs a field in both.
constexpr char kHeader[] =
    "Name,Price,Spread,RollLong,RollShort,PIP,PIPCost,MarginCost,Leverage,LotAmount,Commission,Symbol,Type,"
    "Description\n";

// unique_ptr calls this for a non-null pointer only, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The description is a quoted CSV field: a double quote inside it is doubled, so that a name
// like 'The "Best" Fund' cannot end the field early and shift the row.
std::string quotedField(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Text of nothing but blanks gives an empty string. The casts are needed because isspace is
// undefined for negative char values.
std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Empty pieces are kept: "A,,B" gives "A", "" and "B", a trailing comma adds an empty last piece,
// and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    pieces.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return pieces;
    from = comma + 1;
  }
}

class AssetListWriter {
 public:
  AssetListWriter(std::FILE* file, QuoteMap quotes) : file_(file), quotes_(std::move(quotes)) {}

  // False when the host asked to stop; nothing is written for the asset then.
  bool writeRow(const Asset& asset) {
    showError("Asset " + asset.symbol);
    if (!hostProgress(0)) return false;
    double price = 0, spread = 0;
    if (auto it = quotes_.find(asset.symbol); it != quotes_.end()) {
      price = it->second.ap;
      // The host takes this spread for every simulated trade: a quote with one side of the book
      // empty gives none rather than the whole price or a negative one.
      if (!priceMissing(it->second.ap) && !priceMissing(it->second.bp)) spread = it->second.ap - it->second.bp;
    } else {
      showError("no quote found for " + asset.symbol);
    }
    // The numbers with a point whatever the host's locale: a decimal comma would shift the columns.
    const std::string lotAmount = asset.fractionable ? fixedDecimals(settings().fractionalLotAmount, 6) : "1";
    const std::string row = asset.symbol + "," + fixedDecimals(price, 6) + "," + fixedDecimals(spread, 6) +
                            ",0.0,0.0,0.01,0.01,-100,1," + lotAmount + ",0.000," + asset.symbol + ",0," +
                            quotedField(asset.name) + "\n";
    std::fputs(row.c_str(), file_);
    return true;
  }

 private:
  // Borrowed: writeAssetList opens and closes it.
  std::FILE* file_;
  QuoteMap quotes_;
};

QuoteMap quotesOf(PluginContext& ctx, const std::string& symbols) {
  Response<QuoteMap> quotes = ctx.dataClient->getLastQuotes(symbols);
  return quotes.succeeded() ? std::move(quotes.value) : QuoteMap{};  // rows then say "no quote"
}

// A symbol whose asset can't be fetched is reported and skipped, and the others go on; a stop by
// the host ends the loop.
void listGivenSymbols(PluginContext& ctx, std::FILE* file, const std::string& symbols) {
  AssetListWriter writer(file, quotesOf(ctx, symbols));
  for (const std::string& piece : split(symbols)) {
    Response<Asset> asset = ctx.client->getAsset(trimmed(piece));
    if (!asset.succeeded()) {
      showError(asset.message);
      continue;
    }
    if (!writer.writeRow(asset.value)) return;
  }
}

// When the list request fails, the file keeps its header and has no rows.
void listEveryEquity(PluginContext& ctx, std::FILE* file) {
  Response<std::vector<Asset>> all = ctx.client->getAssets();
  if (!all.succeeded()) return;
  std::string symbols;
  for (const Asset& asset : all.value)
    if (asset.tradable) symbols += asset.symbol + ",";
  AssetListWriter writer(file, quotesOf(ctx, symbols));
  for (const Asset& asset : all.value)
    if (asset.tradable && !writer.writeRow(asset)) return;
}

}  // namespace

std::string assetListPath() {
  return settings().paidDataPlan ? "./Log/AssetsKavory.csv" : "./Log/AssetsKavoryPaper.csv";
}

void writeAssetList(PluginContext& ctx, const char* symbols) {
  const std::string path = assetListPath();
  // "w+" empties an existing file, so a previous list is gone even when no rows follow.
  File file(std::fopen(path.c_str(), "w+"));
  if (!file) {
    log(ERROR, logtype::kAll, "Failed to open %s file\n", path.c_str());
    return;
  }
  showError("Generating Asset List...");
  std::fputs(kHeader, file.get());
  if (symbols)
    listGivenSymbols(ctx, file.get(), symbols);
  else
    listEveryEquity(ctx, file.get());
  std::fflush(file.get());
  file.reset();
  log(DEBUG, logtype::kAll, "close file\n");
}

}  // namespace kavory
