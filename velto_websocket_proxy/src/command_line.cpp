#include "command_line.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "velto_websocket_proxy/proxy_log_levels.h"

namespace velto::websocket {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct LevelWord {
  std::string_view word;
  int level;
};
constexpr LevelWord kLevelWords[] = {
    {kLogLevelWords[0], kLevelOff},  {kLogLevelWords[1], kLevelError}, {kLogLevelWords[2], kLevelWarning},
    {kLogLevelWords[3], kLevelInfo}, {kLogLevelWords[4], kLevelDebug}, {kLogLevelWords[5], kLevelTrace},
};
static_assert(sizeof kLevelWords / sizeof kLevelWords[0] == kLogLevelCount);

// Parses the leading digits, so "4096x" gives 4096. Text without a number, a negative value or
// anything above 4294967295 gives 0.
std::uint32_t capacityOf(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

const char* usageText() {
  return "usage: velto_websocket_proxy [-l LEVEL] [-s BYTES] [-w park|poll]\n"
         "       velto_websocket_proxy --status\n"
         "  -l LEVEL   log level: off, error, warning, info (default: connections, subscriptions,\n"
         "             errors, the status line), debug (also every received message), trace\n"
         "  -s BYTES   capacity of the broadcast queue, a power of two (default 16777216)\n"
         "  -w park    threads sleep while nothing comes and are woken by the next record (default)\n"
         "  -w poll    threads poll without sleeping: each keeps a core busy; for measurements only\n"
         "  --status   print the status line of the proxy that runs, and end\n"
         "The plugin starts the proxy without arguments.\n";
}

std::optional<int> logLevelOfWord(std::string_view word) {
  for (const LevelWord& entry : kLevelWords) {
    if (equalsIgnoringCase(word, entry.word)) return entry.level;
  }
  return std::nullopt;
}

ProxyOptions parseCommandLine(int argc, const char* const* argv) {
  ProxyOptions options;
  for (int a = 1; a < argc; ++a) {
    if (equalsIgnoringCase(argv[a], "-h") || equalsIgnoringCase(argv[a], "--help")) options.show_usage = true;
  }
  int i = 1;
  // An option that comes last has no value to read, so it is ignored.
  while (i + 1 < argc) {
    const std::string_view option = argv[i];
    if (equalsIgnoringCase(option, "-l")) {
      // An unknown level word keeps the level set so far, yet its value is still consumed.
      if (const auto level = logLevelOfWord(argv[i + 1])) options.log_level = *level;
      i += 2;
    } else if (equalsIgnoringCase(option, "-s")) {
      options.server_client_capacity = capacityOf(argv[i + 1]);
      i += 2;
    } else if (equalsIgnoringCase(option, "-w")) {
      if (equalsIgnoringCase(argv[i + 1], "poll")) options.park_when_idle = false;
      if (equalsIgnoringCase(argv[i + 1], "park")) options.park_when_idle = true;
      i += 2;
    } else {
      // Stepping by one keeps later pairs aligned: in "x -l debug", x is skipped and -l still
      // finds debug.
      ++i;
    }
  }
  return options;
}

}  // namespace velto::websocket
