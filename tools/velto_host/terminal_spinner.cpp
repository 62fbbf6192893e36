/*
 * Draws and erases one character on standard error; tick and clear share the drawing state under
 * one mutex, so their writes never interleave.
 */
#include "tools/velto_host/terminal_spinner.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define velto_isatty _isatty
#define velto_fileno _fileno
#else
#include <unistd.h>
#define velto_isatty isatty
#define velto_fileno fileno
#endif

namespace velto::host {

namespace {
constexpr char kFrames[] = {'|', '/', '-', '\\'};
constexpr auto kFrameInterval = std::chrono::milliseconds(100);
}  // namespace

bool standardInputIsTerminal() { return velto_isatty(velto_fileno(stdin)) != 0; }

bool TerminalSpinner::standardErrorIsTerminal() { return velto_isatty(velto_fileno(stderr)) != 0; }

void TerminalSpinner::tick() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const platform::MonotonicTime now = platform::MonotonicClock::now();
  // Only a visible character is throttled: after clear, the next tick draws at once, even within
  // 100 ms.
  if (shown_ && now - lastDrawn_ < kFrameInterval) return;
  lastDrawn_ = now;
  // The count runs on across clears: 5 % 4 = 1 picks the slash.
  std::fprintf(stderr, "\r%c", kFrames[frame_++ % sizeof kFrames]);
  std::fflush(stderr);
  shown_ = true;
}

void TerminalSpinner::clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shown_) return;
  // The space blanks the character, and the second return leaves the cursor at the line start.
  std::fputs("\r \r", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace velto::host
