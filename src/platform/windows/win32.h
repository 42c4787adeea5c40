// Helpers of the Win32 platform code: text conversion between UTF-8 (files, logs, the rest of
// acqd) and UTF-16 (every Win32 call takes wide-character paths), error texts, owned handles.
//
// Included by the .cpp files of this folder only: windows.h must never reach a shared header
// (its GetObject macro renames RapidJSON's member).  Stateless; any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace acqd::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's text for a Win32 error code (FormatMessageW, in UTF-8, without the line end),
// e.g. "Access is denied."; "error <code>" when the system has none.
std::string ErrorText(DWORD error);

// The errno value closest to a Win32 error code, for the callers that report errno values.
int ErrnoOf(DWORD error);

// A handle closed on scope exit (INVALID_HANDLE_VALUE and null both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void Reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace acqd::win
