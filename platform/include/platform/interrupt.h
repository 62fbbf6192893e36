// The console interrupt (Ctrl-C, and on Linux also SIGTERM). The handler only sets a flag;
// whatever the program does about it happens outside the handler, when it polls.
#pragma once

namespace platform {

// Installs the handler once; later calls do nothing.
void watchInterrupts();

// True once an interrupt arrived since the last clearInterrupt().
bool interruptRequested();

void clearInterrupt();

}  // namespace platform
