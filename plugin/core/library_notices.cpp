// What happens when the host loads and unloads the library, on Linux.
//
// Windows reports process and thread attach and detach to the library (dll_main_win32.cpp);
// Linux only runs the library's constructors and destructors, and the process lines are
// printed from those. Linux has no notice for threads that the host creates, so of the two
// thread lines only the detach line is printed, at unload, as Windows prints it at process
// detach too; they carry no information for the host.
//
// The unload joins every thread the library started before its code goes away: a host may
// unload without logging out (or after a logout that timed out) while the reader thread runs.
#include <cstdio>

#include "plugin/core/library_unload.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"

namespace {

__attribute__((constructor)) void onLibraryLoad() {
  std::fputs("**** DLL_PROCESS_ATTACH\n", stdout);
  std::fflush(stdout);
  kavory::context();
  kavory::settings();
}

__attribute__((destructor)) void onLibraryUnload() {
  kavory::releaseForUnload(true);
  std::fputs("**** DLL_THREAD_DETACH\n", stdout);
  std::fflush(stdout);
}

}  // namespace
