# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake): which sources it takes and
# how it links.  Included by the top CMakeLists.txt after ACQD_SOURCES is globbed.
#
# Linux-only code (serial ports through termios, inotify, signals, openat2) stays out; the Win32
# code in src/platform/windows stands in for it.  windows.h is included by those sources alone,
# never by a shared header (it defines GetObject, which renames RapidJSON's).

# Sources that only compile on Linux.
set(ACQD_LINUX_ONLY_SOURCES
  src/core/instance_lock.cpp
  src/device/linux_backend.cpp
  src/device/serial_port.cpp
  src/device/serial_enum.cpp
  src/files/safe_open.cpp
  src/files/status_file.cpp)
foreach(source ${ACQD_LINUX_ONLY_SOURCES})
  list(REMOVE_ITEM ACQD_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${source})
endforeach()
list(FILTER ACQD_SOURCES EXCLUDE REGEX "/src/platform/linux/")
set(ACQD_WINDOWS_DAEMON OFF)
file(GLOB ACQD_WINDOWS_SOURCES CONFIGURE_DEPENDS src/platform/windows/*.cpp)
list(APPEND ACQD_SOURCES ${ACQD_WINDOWS_SOURCES})

# Wide-character Win32 calls throughout (paths are UTF-16 inside, UTF-8 in files and logs);
# Windows 7 and later (CancelIoEx, SetupAPI's property calls).
add_compile_definitions(UNICODE _UNICODE _POSIX_THREAD_SAFE_FUNCTIONS=200112L WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# Everything static: acqd.exe and its tools run without a DLL beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
set(ACQD_PLATFORM_LIBRARIES setupapi advapi32)
