// Bar pages as the brokerage writes them, for the tests of the bar download and of the history
// entry point, and the reading of the query members those tests check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/rest/timestamps.h"

namespace kavory::testing {

struct FixtureBar {
  std::int64_t start;
  double o, h, l, c;
  std::int64_t v;  // wide, so that a test can send volumes above 2^31
};

inline std::string barJson(const FixtureBar& b) {
  return R"({"t":")" + formatTime(b.start) + R"(","o":)" + std::to_string(b.o) + R"(,"h":)" + std::to_string(b.h) +
         R"(,"l":)" + std::to_string(b.l) + R"(,"c":)" + std::to_string(b.c) + R"(,"v":)" + std::to_string(b.v) +
         R"(,"n":1,"vw":1.0})";
}

// One page, its bars in the order given (the brokerage sends them newest first); no bars is
// "bars": null, as the brokerage writes it.
inline std::string pageJson(const std::vector<FixtureBar>& bars, const std::string& token = "") {
  std::string json = R"({"bars":)";
  if (bars.empty()) {
    json += "null";
  } else {
    json += "[";
    for (std::size_t i = 0; i < bars.size(); ++i) json += (i ? "," : "") + barJson(bars[i]);
    json += "]";
  }
  json += R"(,"symbol":"AAPL","next_page_token":)" + (token.empty() ? std::string("null") : '"' + token + '"') + "}";
  return json;
}

// `count` bars of `step` seconds, newest first, the newest beginning at `newest`; prices rise
// with time and bar i (from the newest) has the volume 10 + i.
inline std::vector<FixtureBar> series(std::int32_t newest, std::int32_t step, int count) {
  std::vector<FixtureBar> bars;
  for (int i = 0; i < count; ++i) {
    const double p = 100.0 + (count - i);
    bars.push_back({newest - i * step, p, p + 0.5, p - 0.5, p + 0.25, 10 + i});
  }
  return bars;
}

// The value of one query member of a URL, as sent; empty when the URL has none.
inline std::string queryValue(const std::string& url, const std::string& key) {
  for (const char* lead : {"?", "&"}) {
    const std::size_t at = url.find(lead + key + "=");
    if (at == std::string::npos) continue;
    const std::size_t from = at + key.size() + 2;
    return url.substr(from, url.find('&', from) - from);
  }
  return {};
}

}  // namespace kavory::testing
