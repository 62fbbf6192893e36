// Arbitrary lines through the settings' key readers, and arbitrary texts through both time
// parsers; a time that is read must come back from formatTime as the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/core/plugin_settings.h"
#include "plugin/rest/timestamps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kavory::PluginSettings settings;
  settings.loadLine(std::string(text));

  const std::int64_t seconds = kavory::parseTime(text);
  if (seconds != 0 && kavory::parseTime(kavory::formatTime(seconds)) != seconds) std::abort();
  // A clock time is the same second as the time read without its zone rule, where that is written.
  const std::int64_t clock = kavory::parseClockTime(text).time_since_epoch().count();
  if (clock != 0 && clock >= kavory::kEarliestTime && clock <= kavory::kLatestTime && kavory::parseTime(text) != clock)
    std::abort();
  return 0;
}
