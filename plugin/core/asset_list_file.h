// The asset list file in the host's format: one row per US equity with its current price and
// spread, fixed trading parameters and the lot amount the plugin uses for it.
#pragma once

#include <string>

#include "plugin/core/plugin_context.h"

namespace kavory {

// "./Log/AssetsKavory.csv" on the paid data plan, else "./Log/AssetsKavoryPaper.csv".
std::string assetListPath();

// Writes the file for the symbols of `symbols` (joined by ","), or for every active tradable
// US equity when it is null. The host's text is left as it is.
void writeAssetList(PluginContext& ctx, const char* symbols);

}  // namespace kavory
