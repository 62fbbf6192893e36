#include "plugin/core/asset_cache.h"

#include "plugin/core/plugin_settings.h"
#include "plugin/rest/kavory_client.h"

namespace kavory {

const Asset* knownAsset(PluginContext& ctx, const std::string& symbol, Status& failure) {
  if (auto it = ctx.assets.find(symbol); it != ctx.assets.end()) return &it->second;
  Response<Asset> fetched = ctx.client->getAsset(symbol);
  if (!fetched.succeeded()) {
    failure = {fetched.code, fetched.message};
    return nullptr;
  }
  return &ctx.assets.emplace(symbol, std::move(fetched.value)).first->second;
}

double lotAmountOf(const Asset& asset) { return asset.fractionable ? settings().fractionalLotAmount : 1.0; }

}  // namespace kavory
