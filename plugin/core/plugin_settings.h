// The plugin's settings, read once from the host's configuration files "./Velto.ini" and
// "./VeltoFix.ini" (the second wins), plus the values that only broker commands change.
#pragma once

#include <cstdint>
#include <string>

namespace kavory {

struct PluginSettings {
  double fractionalLotAmount = 1.0;
  std::int32_t priceType = 0;
  std::uint8_t logLevel = 0;
  std::uint8_t logType = 1;
  bool paidDataPlan = true;
  bool useWebsocket = true;
  std::uint8_t adjustment = 3;

  // The brokerage's endpoints.
  std::string liveUrl = "https://api.kavory.com";
  std::string paperUrl = "https://paper-api.kavory.com";
  std::string dataUrl = "https://data.kavory.com";
  std::string streamUrl = "wss://stream.data.kavory.com";

  // Reads one configuration file; a file that cannot be opened changes nothing.
  void loadFile(const char* path);
  // Offers one line (without its line feed) to every key reader.
  void loadLine(std::string line);
};

// The process-wide settings; the first call constructs them and reads both files.
PluginSettings& settings();

}  // namespace kavory
