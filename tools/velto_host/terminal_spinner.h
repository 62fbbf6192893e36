// Keeps a terminal visibly alive while the plugin waits: one turning character at the start of a
// line on standard error, redrawn at most ten times a second. When standard error is not a
// terminal (a pipe, a file, a test) it draws nothing. Safe to use from any thread.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace velto::host {

// Whether the host is typed at (the interactive prompt is offered only then).
bool standardInputIsTerminal();

class TerminalSpinner {
 public:
  // `enabled` false: every call does nothing.
  explicit TerminalSpinner(bool enabled) : enabled_(enabled) {}
  // On when standard error is a terminal.
  static bool standardErrorIsTerminal();

  // Turns the character one step (when the last step is long enough ago).
  void tick();
  // Erases the character, so that the next output line starts clean.
  void clear();

 private:
  bool enabled_;
  std::mutex mutex_;
  bool shown_ = false;
  unsigned frame_ = 0;
  platform::MonotonicTime lastDrawn_{};
};

}  // namespace velto::host
