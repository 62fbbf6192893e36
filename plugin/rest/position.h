// An open position of one symbol (GET "/v2/positions/{symbol}").
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "plugin/rest/asset.h"
#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

enum class PositionSide { long_ = 0, short_ = 1 };
inline constexpr std::array<std::string_view, 2> kPositionSideTexts{"long", "short"};

struct Position {
  double avg_entry_price = 0;
  double change_today = 0;
  double cost_basis = 0;
  double current_price = 0;
  double lastday_price = 0;
  double market_value = 0;
  double unrealized_intraday_pl = 0;
  double unrealized_intraday_plpc = 0;
  double unrealized_pl = 0;
  double qty = 0;  // fractional positions exist: read as a number, never cut to whole shares
  AssetClass asset_class = AssetClass::us_equity;
  PositionSide side = PositionSide::long_;
  std::string asset_id;
  std::string exchange;
  std::string symbol;
};

Status readRecord(const json::Value& object, Position& out);

}  // namespace kavory
