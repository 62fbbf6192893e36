/*
 * Loads a plugin library and resolves its entry points by name into a table of typed function
 * pointers. forEachEntryPoint is the one list of names and slots, and load, exported and missing
 * all walk it, so an entry point added there reaches all three. The pointers are valid only while
 * the library stays loaded.
 */
#include "tools/velto_host/plugin_binding.h"

#include <type_traits>

namespace velto::host {

namespace {

// Each entry point with the member that holds it, in the host's calling order.
template <typename Visit>
void forEachEntryPoint(BrokerEntryPoints& points, Visit visit) {
  visit("BrokerOpen", points.open);
  visit("BrokerHTTP", points.http);
  visit("BrokerLogin", points.login);
  visit("BrokerTime", points.time);
  visit("BrokerAccount", points.account);
  visit("BrokerAsset", points.asset);
  visit("BrokerHistory2", points.history);
  visit("BrokerBuy2", points.buy);
  visit("BrokerTrade", points.trade);
  visit("BrokerSell2", points.sell);
  visit("BrokerCommand", points.command);
}

}  // namespace

std::string missingExportMessage(const std::string& entryPoint) { return "the plugin does not export " + entryPoint; }

bool PluginBinding::load(const std::string& path, std::string& error) {
  // A second load starts clean: if it fails, no pointer into the earlier library remains.
  unload();
  library_ = platform::DynamicLibrary::load(path, error);
  if (!library_.valid()) return false;
  // An absent entry point does not fail the load; callers learn of null slots through missing().
  forEachEntryPoint(entryPoints_, [this](const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library_.symbol(name));
  });
  return true;
}

std::vector<std::string> PluginBinding::exported() const {
  std::vector<std::string> names;
  // The walk takes a mutable reference, so this const method hands it a copy.
  BrokerEntryPoints points = entryPoints_;
  forEachEntryPoint(points, [&names](const char* name, auto& slot) {
    if (slot != nullptr) names.emplace_back(name);
  });
  return names;
}

std::vector<std::string> PluginBinding::missing() const {
  std::vector<std::string> names;
  BrokerEntryPoints points = entryPoints_;
  forEachEntryPoint(points, [&names](const char* name, auto& slot) {
    if (slot == nullptr) names.emplace_back(name);
  });
  return names;
}

void PluginBinding::unload() {
  // The pointers lead into the library, so they are cleared before it goes.
  entryPoints_ = BrokerEntryPoints{};
  library_.unload();
}

}  // namespace velto::host
