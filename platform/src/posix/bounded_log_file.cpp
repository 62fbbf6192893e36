#include "common/log_file_open.h"

namespace platform::logfile {

std::FILE* createNew(const std::string& path) { return std::fopen(path.c_str(), "wx"); }

const std::uintmax_t kLineFeedBytes = 1;

}  // namespace platform::logfile
