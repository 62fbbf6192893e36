// What happens when the host loads and unloads the library.
//
// Windows reports process and thread attach and detach to the library; Linux only runs the
// library's constructors and destructors. The process lines are printed from those. Linux has
// no notice for threads that the host creates, so the two thread lines have no counterpart
// here except the detach line that the original also prints at process detach; they carry no
// information for the host.
#include <cstdio>

#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/plugin_settings.h"

namespace {

__attribute__((constructor)) void onLibraryLoad() {
  std::fputs("**** DLL_PROCESS_ATTACH\n", stdout);
  std::fflush(stdout);
  kavory::context();
  kavory::settings();
}

__attribute__((destructor)) void onLibraryUnload() {
  kavory::context().release();
  kavory::pluginLog().close();
  std::fputs("**** DLL_THREAD_DETACH\n", stdout);
  std::fflush(stdout);
}

}  // namespace
