#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "common/log_file_open.h"

namespace platform::logfile {

std::FILE* createNew(const std::string& path) {
  // Windows' C runtime ignores fopen's "x" and would truncate: create exclusively, then wrap.
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (fd == -1) return nullptr;
  std::FILE* file = ::_fdopen(fd, "w");
  if (file == nullptr) ::_close(fd);
  return file;
}

const std::uintmax_t kLineFeedBytes = 2;  // written as CR LF

}  // namespace platform::logfile
