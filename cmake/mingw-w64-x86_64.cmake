# Cross-building acqd for 64-bit Windows on Debian with mingw-w64 (posix threads, for std::thread
# and std::jthread).  Debian package g++-mingw-w64-x86-64-posix; scripts/test.sh windows uses it:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs link statically (libstdc++, libgcc, winpthreads), so no DLL has to be shipped
# beside them.  Tests run under wine when it is installed (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ACQD_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${ACQD_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${ACQD_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ACQD_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only: never the build machine's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${ACQD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine64 runs the test programs (headless: WINEDEBUG=-all, no display needed).
find_program(ACQD_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ACQD_WINE)
  find_program(ACQD_WINE NAMES wine64 wine)
endif()
if(ACQD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ACQD_WINE})
endif()
