// What happens when the host loads and unloads the library, on Windows. The loader reports
// process and thread attach and detach here; each notice prints its line, which carries no
// information for the host. Linux has library_notices.cpp instead.
//
// This runs under the loader lock: nothing here may wait for another thread.
#include <cstdio>

#include "plugin/core/library_unload.h"
#include "plugin/core/plugin_context.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/log/plugin_log.h"

// After the plugin's headers, whose log levels windows.h would otherwise turn into numbers.
#define NOGDI
#include <windows.h>

namespace {

void notice(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      notice("**** DLL_PROCESS_ATTACH\n");
      kavory::context();
      kavory::settings();
      break;
    case DLL_THREAD_ATTACH:
      notice("**** DLL_THREAD_ATTACH\n");
      break;
    case DLL_THREAD_DETACH:
      notice("**** DLL_THREAD_DETACH\n");
      break;
    case DLL_PROCESS_DETACH:
      // A null `reserved` is an unload by FreeLibrary: the process goes on, so what the context
      // holds is released and the library's threads are stopped before its code goes away. A
      // thread cannot end while the loader lock is held, so they are waited for only until
      // they have left the library's code. At process exit nothing is done: the other threads
      // are gone already, perhaps killed inside a lock of ours (the stream's reader writing a log
      // line), which no one would ever release, so taking it here would hold the exit for ever.
      // The log lost nothing, as each line is flushed when written, and the system closes every
      // handle.
      if (reserved == nullptr) kavory::releaseForUnload(false);
      notice("**** DLL_THREAD_DETACH\n");
      break;
  }
  return TRUE;
}
