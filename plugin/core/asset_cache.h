// Assets are fetched once and kept: their flags and lot amounts do not change while the host
// runs, and the host asks for them on every price poll. A host that has seen many symbols
// whose assets are not known yet gets them from one request for the whole list.
#pragma once

#include <string>

#include "plugin/core/plugin_context.h"
#include "plugin/rest/asset.h"

namespace kavory {

// The asset from the cache, or fetched and added; null when the request failed, with its
// outcome in `failure`.
const Asset* knownAsset(PluginContext& ctx, const std::string& symbol, Status& failure);

// Shares per lot the plugin reports: the fractional lot amount for fractionable assets, else 1.
double lotAmountOf(const Asset& asset);

}  // namespace kavory
