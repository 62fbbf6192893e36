// Price bars as one page of the market-data interface's bar query delivers them, newest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/rest/json_members.h"
#include "plugin/rest/response.h"

namespace kavory {

struct Bar {
  std::string t;          // the bar's start as sent
  std::int64_t time = 0;  // seconds since 1970 UTC, from t
  double o = 0;
  double h = 0;
  double l = 0;
  double c = 0;
  std::int32_t v = 0;  // volume
};

struct BarPage {
  std::string next_page_token;
  std::vector<Bar> bars;
};

Status readRecord(const json::Value& object, Bar& out);
// "bars" null or absent leaves the page without bars.
Status readRecord(const json::Value& object, BarPage& out);

// A page reply read in one pass, without building its document: what readReply reads into a
// Response<BarPage> (the same bars, token, failures and messages; request() finds this one for
// a page). A reply that is no page of bars (the brokerage's error object, a parse error, no
// object) is handed to readReply's own way.
bool readReply(const std::string& text, Response<BarPage>& out);

}  // namespace kavory
