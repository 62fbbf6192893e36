/*
 * Builds a one-line text report of the stream and the last prices. The version and stream state
 * come first, then the subscribed symbols, then one entry per symbol in ctx.symbolList, matched
 * against ctx.priceOrigins. It only formats what the context already holds and requests no price.
 */
#include "plugin/core/plugin_status.h"

#include <sstream>

#include "plugin/core/kavory_version.h"
#include "plugin/core/plugin_context.h"
#include "plugin/stream/market_data_stream.h"

namespace kavory {
namespace {

const char* stateName(StreamState state) {
  switch (state) {
    case StreamState::Closed:
      return "closed";
    case StreamState::ClosedByUser:
      return "closed-by-user";
    case StreamState::Opening:
      return "opening";
    case StreamState::Authenticated:
      return "authenticated";
  }
  // A value outside the cases above ends here, so the caller still gets printable text.
  return "unknown";
}

}  // namespace

std::string pluginStatusLine(PluginContext& ctx, std::chrono::sys_seconds now) {
  std::ostringstream line;
  line << "version=" << kKavoryVersion << " stream=" << (ctx.stream ? stateName(ctx.stream->state()) : "off");
  line << " subscribed=";
  if (ctx.stream) {
    const std::vector<std::string> symbols = ctx.stream->subscribedSymbols();
    for (std::size_t i = 0; i < symbols.size(); ++i) line << (i ? "," : "") << symbols[i];
    if (symbols.empty()) line << "none";
  } else {
    line << "none";
  }
  line << " prices=[";
  std::istringstream seen(ctx.symbolList);
  bool first = true;
  // An empty list yields no symbol, which leaves "prices=[]".
  for (std::string symbol; std::getline(seen, symbol, ',');) {
    line << (first ? "" : ", ") << symbol;
    first = false;
    const auto origin = ctx.priceOrigins.find(symbol);
    if (origin == ctx.priceOrigins.end()) {
      line << " none";
      continue;
    }
    line << (origin->second.fromStream ? " stream " : " rest ");
    if (origin->second.priceTime == 0) {
      line << "?";
    } else {
      const std::int64_t age = now.time_since_epoch().count() - origin->second.priceTime;
      // A price stamped later than `now` shows as 0s: now 100 and price time 105 give -5, printed
      // as 0.
      line << (age > 0 ? age : 0) << "s";
    }
  }
  line << "]";
  return line.str();
}

}  // namespace kavory
