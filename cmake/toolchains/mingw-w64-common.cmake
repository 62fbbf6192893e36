# What the MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# KAVORY_MINGW_TRIPLE first.
set(CMAKE_C_COMPILER ${KAVORY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVORY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVORY_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs (cmake, python3) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVORY_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static takes libgcc, libstdc++ and winpthread as archives.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# RapidJSON and date are header-only and the same for every target, but /usr/include also holds
# the build machine's C library, which must not reach the Windows compiler. An include folder in
# the build that links to just those two keeps the rest out.
if(NOT CMAKE_IN_TRY_COMPILE)
  set(KAVORY_HEADER_ONLY_INCLUDE ${CMAKE_BINARY_DIR}/header-only-include)
  file(MAKE_DIRECTORY ${KAVORY_HEADER_ONLY_INCLUDE})
  foreach(library rapidjson date)
    if(NOT EXISTS /usr/include/${library})
      message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps")
    endif()
    file(CREATE_LINK /usr/include/${library} ${KAVORY_HEADER_ONLY_INCLUDE}/${library} SYMBOLIC)
  endforeach()
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KAVORY_HEADER_ONLY_INCLUDE})
endif()

# Test programs run under Wine; ctest and test discovery start them through wine-run.
set(KAVORY_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "The Wine prefix that runs this build's programs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${KAVORY_WINE_PREFIX})
# Listing the tests of a program needs Wine: do it when ctest runs, not after each link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# pkg-config would otherwise offer the build machine's libraries (libwebsockets, OpenSSL).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KAVORY_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
