/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, and turns Win32 error
 * codes into UTF-8 messages or errno values. Each conversion asks for the output size with a first
 * call and fills a buffer of exactly that size with a second; ErrorText builds on Narrow.
 */
#include "platform/windows/win32.h"

#include <cerrno>
#include <cstdio>

namespace acqd::win {

std::wstring Widen(std::string_view text) {
  // Empty input returns early, skipping both API calls.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // A null buffer with size 0 makes the call return only the needed UTF-16 length; the explicit
  // input length means no terminating null is counted into the string.
  const int wide = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), wide);
  return result;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int narrow =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(narrow), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), narrow, nullptr, nullptr);
  return result;
}

std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0,
      nullptr);
  // If FormatMessageW fails, text stays null and the view is empty, which leads to the fallback
  // below.
  std::wstring_view message(text, text != nullptr ? length : 0);
  // System messages end with a line break and sometimes spaces; these are trimmed from the end
  // only.
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string result = Narrow(message);
  // The buffer came from FORMAT_MESSAGE_ALLOCATE_BUFFER and must go back through LocalFree, after
  // Narrow has copied it.
  if (text != nullptr) ::LocalFree(text);
  // A code the system has no text for, say 1234, gives "error 1234".
  if (result.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error %lu", static_cast<unsigned long>(error));
    result = fallback;
  }
  return result;
}

// Every code not listed below maps to EIO.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

}  // namespace acqd::win
