/*
 * Copies the arguments after argv[0]; an argc of 0 gives none.
 */
#include "platform/utf8_paths.h"

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

}  // namespace platform
