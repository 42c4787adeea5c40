# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake): how it compiles and links.
# Included by the top CMakeLists.txt, which takes src/platform/windows in place of
# src/platform/linux.  windows.h is included by those sources alone, never by a shared header (it
# defines GetObject, which renames RapidJSON's).

# Wide-character Win32 calls throughout (paths are UTF-16 inside, UTF-8 in files and logs);
# Windows 7 and later (CancelIoEx, SetupAPI's property calls); the C library's localtime_r.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Everything static: acqd.exe and its tools run without a DLL beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
# user32: the hidden window that learns of the session's end (log-off, shut-down).
set(ACQD_PLATFORM_LIBRARIES setupapi advapi32 user32)
set(ACQD_WINDOWS_DAEMON ON)
