// Drives the plugin the way the Velto host does: BrokerOpen and BrokerHTTP first, then one entry
// point call per command, on this one thread, and a logout at the end when a login happened.
//
// The host keeps one text buffer per symbol and passes the same address on every call: the plugin
// recognises an asset it has already seen by the address of its name, as with the Velto host's
// asset list. Before the first price of a symbol after a login it subscribes the symbol with a
// BrokerAsset call without price pointer, as the Velto host does.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tools/velto_host/command.h"
#include "tools/velto_host/command_result.h"
#include "tools/velto_host/plugin_binding.h"

namespace velto::host {

class Output;

class Session {
 public:
  Session(PluginBinding& plugin, Output& output) : plugin_(plugin), output_(output) {}

  // BrokerOpen, then BrokerHTTP with the host's functions; the result describes the plugin.
  CommandResult open(const std::string& pluginPath);
  CommandResult run(const Command& command);
  // The logout that ends a session in which a login was made; nothing when none was.
  std::optional<CommandResult> logoutIfNeeded();

 private:
  CommandResult login(const Command& command);
  CommandResult logout(const Command& command);
  CommandResult time(const Command& command);
  CommandResult account(const Command& command);
  CommandResult asset(const Command& command);
  CommandResult subscribe(const Command& command);
  CommandResult order(const Command& command, int sign);
  CommandResult trade(const Command& command);
  CommandResult close(const Command& command);
  CommandResult history(const Command& command);
  CommandResult brokerCommand(const Command& command);
  CommandResult assetList(const Command& command);
  CommandResult status(const Command& command);
  CommandResult exports(const Command& command);
  CommandResult sleep(const Command& command);
  CommandResult forgetTransfer(const Command& command);
  CommandResult help(const Command& command);

  // The one buffer that holds this symbol's text.
  char* symbolText(const std::string& symbol);
  // The trade id a command names; 0 when it says "last" and no order was placed yet.
  int tradeIdOf(const Command& command) const;

  PluginBinding& plugin_;
  Output& output_;
  bool loggedIn_ = false;
  bool logoutOwed_ = false;  // a login was made (successful or not) since the last logout
  std::string account_;
  std::map<std::string, std::unique_ptr<char[]>> symbolTexts_;
  std::set<std::string> subscribed_;  // symbols subscribed since the last login
  int lastTradeId_ = 0;
};

}  // namespace velto::host
