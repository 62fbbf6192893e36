// How each system opens a log file that must not exist yet, and what a line feed costs on its disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform::logfile {

// Creates `path` for writing, failing (errno EEXIST) when a file is there.
std::FILE* createNew(const std::string& path);

// Bytes that one "\n" written in text mode takes in the file.
extern const std::uintmax_t kLineFeedBytes;

}  // namespace platform::logfile
