# 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build-win64 --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
#
# The posix thread model: the win32 one has no std::thread, std::mutex or std::call_once in
# GCC 12. Programs and the plugin link the compiler's runtime statically, so that Kavory.dll and
# velto_host.exe run with no MinGW DLL beside them; only Windows' own DLLs remain.
# Test programs run under Wine (wine-run beside this file) in a prefix of the build's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KAVORY_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
