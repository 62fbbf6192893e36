// The host's date (plugin/core/host_date.h) to and from UTC text, for the commands' arguments
// and results.
#pragma once

#include <optional>
#include <string>

#include "plugin/core/host_date.h"

namespace velto::host {

// "2024-06-20T17:27:38Z", rounded to the second.
std::string formatUtc(double hostDate);

// Reads "2024-06-20", "2024-06-20T17:27", "2024-06-20T17:27:38" (each optionally ending in "Z";
// always UTC) or a host date given as a number ("45463.5"). Nothing for any other text.
std::optional<double> parseHostDate(const std::string& text);

}  // namespace velto::host
