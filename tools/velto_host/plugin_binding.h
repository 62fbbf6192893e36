// The plugin library and its entry points. A plugin grows one entry point at a time, so a missing
// export is normal: the library still loads, the missing function stays null, and whoever needs it
// reports missingExportMessage().
#pragma once

#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "plugin/core/broker_interface.h"

namespace velto::host {

struct BrokerEntryPoints {
  BrokerOpenFn open = nullptr;
  BrokerHTTPFn http = nullptr;
  BrokerLoginFn login = nullptr;
  BrokerTimeFn time = nullptr;
  BrokerAccountFn account = nullptr;
  BrokerAssetFn asset = nullptr;
  BrokerHistory2Fn history = nullptr;
  BrokerBuy2Fn buy = nullptr;
  BrokerTradeFn trade = nullptr;
  BrokerSell2Fn sell = nullptr;
  BrokerCommandFn command = nullptr;
};

// "the plugin does not export BrokerLogin"
std::string missingExportMessage(const std::string& entryPoint);

class PluginBinding {
 public:
  // Loads the library at `path`; false with the system's reason in `error` when it cannot be loaded.
  bool load(const std::string& path, std::string& error);
  bool loaded() const { return library_.valid(); }

  const BrokerEntryPoints& entryPoints() const { return entryPoints_; }
  // Entry point names in the order in which the host calls them, split by presence.
  std::vector<std::string> exported() const;
  std::vector<std::string> missing() const;

  // Unloads the library (the destructor does the same); the entry points become null.
  void unload();

 private:
  platform::DynamicLibrary library_;
  BrokerEntryPoints entryPoints_;
};

}  // namespace velto::host
