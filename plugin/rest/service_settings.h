// The settings the REST clients and the market-data stream read, lent to them by whoever builds
// them. They hold its address, so a change (a broker command, a new login) reaches them at once.
#pragma once

#include <cstdint>
#include <string>

namespace kavory {

// The host's price types (SET_PRICETYPE): prices from trades; every other value means quotes.
inline constexpr std::int32_t kPriceTypeTrades = 2;

struct ServiceSettings {
  std::int32_t priceType = 0;  // as the host set it; see pricesFromTrades()
  bool pricesFromTrades() const { return priceType == kPriceTypeTrades; }
  // The paid data plan streams from /v2/sip and is not throttled; the basic one from /v2/iex.
  bool paidDataPlan = true;
  // The bars' adjustment: 0 raw, 1 split, 2 dividend, 3 all.
  std::uint8_t adjustment = 3;

  // The brokerage's endpoints.
  std::string liveUrl = "https://api.kavory.com";
  std::string paperUrl = "https://paper-api.kavory.com";
  std::string dataUrl = "https://data.kavory.com";
  std::string streamUrl = "wss://stream.data.kavory.com";
};

}  // namespace kavory
