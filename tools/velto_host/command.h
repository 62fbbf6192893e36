// One host command, as read from a command line, a script line or the prompt.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tools/velto_host/broker_command_codes.h"

namespace velto::host {

enum class CommandKind {
  Login,           // login KEY SECRET [Demo|Paper|Real|Live]
  Logout,          // logout
  Time,            // time
  Account,         // account
  Asset,           // asset SYMBOL [every MS] [for SECONDS]    (also: price)
  Subscribe,       // subscribe SYMBOL[,SYMBOL...]
  Buy,             // buy SYMBOL AMOUNT [LIMIT]
  Sell,            // sell SYMBOL AMOUNT [LIMIT]
  Trade,           // trade ID|last
  Close,           // close ID|last [AMOUNT [LIMIT]]
  History,         // history SYMBOL MINUTES COUNT [START [END]] [csv FILE]
  Command,         // command CODE|NAME [PARAMETER]
  AssetList,       // assets [SYMBOL,SYMBOL...]
  Status,          // status
  Exports,         // exports
  Sleep,           // sleep MS
  ForgetTransfer,  // forget-transfer
  Help,            // help
  Quit,            // quit | exit
};

struct CommandParameter {
  ParameterKind kind = ParameterKind::Integer;
  bool given = false;
  long long integer = 0;
  std::string text;
  double number = 0;
};

struct Command {
  CommandKind kind = CommandKind::Help;
  std::string word;   // the result's "cmd": the canonical command word
  std::string shown;  // the line as it may be shown: the secret replaced by "***"

  std::string key, secret, accountType;                // login
  std::string symbol;                                  // asset, buy, sell, history
  std::chrono::milliseconds every{0};                  // asset: poll interval; 0: one price only
  std::optional<std::chrono::milliseconds> forLength;  // asset: how long to poll; none: until Ctrl-C
  int amount = 0;                                      // buy, sell, close
  bool amountGiven = false;                            // close
  double limit = 0;                                    // buy, sell, close; 0: market
  bool lastTrade = false;                              // trade, close: the trade id of the last order
  int tradeId = 0;
  int minutes = 0, count = 0;          // history
  std::optional<double> start, end;    // history, host dates; none: computed / now
  std::string csvPath;                 // history
  int code = 0;                        // command
  CommandParameter parameter;          // command
  std::string symbols;                 // assets (empty: every asset), subscribe
  std::chrono::milliseconds sleep{0};  // sleep
};

}  // namespace velto::host
