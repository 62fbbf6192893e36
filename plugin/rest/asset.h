// A tradable asset as GET "/v2/assets/{symbol}" and the asset list describe it, and the
// enumerations shared with positions and orders.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

enum class AssetClass { us_equity = 0 };
inline constexpr std::array<std::string_view, 1> kAssetClassTexts{"us_equity"};

struct Asset {
  bool easy_to_borrow = false;
  bool marginable = false;
  bool shortable = false;
  bool tradable = false;
  bool fractionable = false;
  std::string class_;  // "class": kept as text here
  std::string exchange;
  std::string id;
  std::string status;
  std::string symbol;
  std::string name;
};

Status readRecord(const json::Value& object, Asset& out);

}  // namespace kavory
