#include "plugin/core/asset_cache.h"

#include <sstream>
#include <unordered_set>
#include <vector>

#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_client.h"

namespace kavory {
namespace {

// More seen symbols than this without their asset, and one request for the whole list costs
// less than one per symbol (which the basic plan's 200 requests a minute would hold up for
// minutes with a few thousand symbols).
constexpr std::size_t kWholeListAbove = 20;

// Takes the seen symbols' assets from the brokerage's whole list, once per login; the others
// are not kept.
void fetchSeenAssets(PluginContext& ctx) {
  ctx.assetListFetched = true;
  Response<std::vector<Asset>> all = ctx.client->getAssets();
  if (!all.succeeded()) return;  // each symbol is then asked for alone
  std::unordered_set<std::string> seen;
  std::stringstream list(ctx.symbolList);
  for (std::string symbol; std::getline(list, symbol, ',');) seen.insert(std::move(symbol));
  for (Asset& asset : all.value)
    if (seen.count(asset.symbol)) ctx.assets.emplace(asset.symbol, std::move(asset));
}

}  // namespace

const Asset* knownAsset(PluginContext& ctx, const std::string& symbol, Status& failure) {
  if (auto it = ctx.assets.find(symbol); it != ctx.assets.end()) return &it->second;
  if (!ctx.assetListFetched && ctx.seenAssets.size() > ctx.assets.size() + kWholeListAbove) {
    fetchSeenAssets(ctx);
    if (auto it = ctx.assets.find(symbol); it != ctx.assets.end()) return &it->second;
  }
  Response<Asset> fetched = ctx.client->getAsset(symbol);
  if (!fetched.succeeded()) {
    failure = {fetched.code, fetched.message};
    return nullptr;
  }
  return &ctx.assets.emplace(symbol, std::move(fetched.value)).first->second;
}

double lotAmountOf(const Asset& asset) { return asset.fractionable ? settings().fractionalLotAmount : 1.0; }

}  // namespace kavory
