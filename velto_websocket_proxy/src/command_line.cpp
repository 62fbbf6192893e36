#include "command_line.h"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace velto::websocket {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct LevelWord {
  std::string_view word;
  int level;
};
constexpr LevelWord kLevelWords[] = {
    {"off", kLevelOff},   {"error", kLevelError}, {"warning", kLevelWarning},
    {"info", kLevelInfo}, {"debug", kLevelDebug}, {"trace", kLevelTrace},
};

std::uint32_t capacityOf(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<int> logLevelOfWord(std::string_view word) {
  for (const LevelWord& entry : kLevelWords) {
    if (equalsIgnoringCase(word, entry.word)) return entry.level;
  }
  return std::nullopt;
}

ProxyOptions parseCommandLine(int argc, const char* const* argv) {
  ProxyOptions options;
  int i = 1;
  while (i + 1 < argc) {
    const std::string_view option = argv[i];
    if (equalsIgnoringCase(option, "-l")) {
      if (const auto level = logLevelOfWord(argv[i + 1])) options.log_level = *level;
      i += 2;
    } else if (equalsIgnoringCase(option, "-s")) {
      options.server_client_capacity = capacityOf(argv[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return options;
}

}  // namespace velto::websocket
