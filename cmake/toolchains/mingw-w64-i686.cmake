# 32-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-i686-posix), for hosts that
# still run as 32-bit programs: the same settings as the 64-bit file. Running its programs needs
# a 32-bit Wine (wine32), which this machine's tests do not install.
#
#   cmake -S . -B build-win32 --toolchain cmake/toolchains/mingw-w64-i686.cmake -DKAVORY_BUILD_TESTS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KAVORY_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
