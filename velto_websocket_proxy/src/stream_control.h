// What the proxy reads of the market-data stream: the few messages that steer a shared
// websocket (the greeting, the authentication's outcome, errors, subscription replies), never
// the prices, which it passes on unread.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "subscription_book.h"

namespace velto::websocket {

struct StreamControl {
  bool greeted = false;        // {"T":"success","msg":"connected"}
  bool authenticated = false;  // {"T":"success","msg":"authenticated"}
  // {"T":"error","code":...,"msg":...}: "msg (code)".
  std::optional<std::string> error;
  // {"T":"subscription",...}: everything the connection streams now.
  std::optional<KindLists> subscription;
};

// Whether a message whose first fragment starts with `start` may steer the websocket: an
// array whose first element is a "success", "error" or "subscription". Price messages ("q",
// "t", "b") are not. `start` may be cut short anywhere.
bool mayBeControl(std::string_view start);

// The steering in a whole message; nothing for one that does not parse.
StreamControl readStreamControl(std::string_view message);

// Whether a text a client sends is the stream's authentication ({"action":"auth",...}).
bool isAuthentication(std::string_view text);

}  // namespace velto::websocket
