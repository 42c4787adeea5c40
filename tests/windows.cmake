# The Windows test build: GoogleTest compiled with the cross compiler from Debian's source
# package (googletest, in /usr/src/googletest), and the test sources that are not portable left
# out.  The tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR (see
# cmake/mingw-w64-x86_64.cmake); gtest_discover_tests runs them there too.
set(ACQD_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source (Debian: googletest)")
if(NOT EXISTS ${ACQD_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's source is missing: install the Debian package googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${ACQD_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own code is not held to this project's warnings.
foreach(target gtest gtest_main gmock gmock_main)
  target_compile_options(${target} PRIVATE -w)
endforeach()

# Linux-only tests: child processes by fork, pseudo-terminals, signals, the Linux backend, and
# the whole-process tests (tests/windows has the Windows ones).  Tests of code not yet behind a
# platform interface wait with it.  Tests that plant FIFOs (mkfifo: base/json, daemon/startup,
# protocol/identification) or make a file append-only with a Linux ioctl (protocol/record_tail)
# have no Windows form; tests/platform/windows checks the regular-file refusals there.
set(ACQD_TESTS_EXCLUDE
  "/(support/child_process|daemon/(daemon_process|sensor_settings|startup)|platform/linux/[a-z_]+|e2e/[a-z_]+|protocol/(recording|record_tail|identification)|base/json)(_test)?[.]cpp$")
