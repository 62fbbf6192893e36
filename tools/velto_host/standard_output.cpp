/*
 * Splits the two outputs at descriptor level with dup and dup2, and falls back to plain stdout
 * when a step fails.
 */
#include "tools/velto_host/standard_output.h"

#if defined(_WIN32)
#include <io.h>
#define velto_dup _dup
#define velto_dup2 _dup2
#define velto_fdopen _fdopen
#define velto_close _close
#else
#include <unistd.h>
#define velto_dup dup
#define velto_dup2 dup2
#define velto_fdopen fdopen
#define velto_close close
#endif

namespace velto::host {

std::FILE* takeStandardOutput() {
  // Text still buffered in stdout would otherwise come out on standard error after the redirect.
  std::fflush(stdout);
  const int kept = velto_dup(1);
  if (kept < 0) return stdout;
  std::FILE* own = velto_fdopen(kept, "w");
  if (own == nullptr) {
    velto_close(kept);
    return stdout;
  }
  if (velto_dup2(2, 1) < 0) {
    std::fclose(own);
    return stdout;
  }
  return own;
}

}  // namespace velto::host
