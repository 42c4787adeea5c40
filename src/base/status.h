// The outcome of a call at the platform boundary: one of a few codes, and for a failure the
// operating system's own error number and text.
//
// The codes say what a caller can act on; the number and text say why, for the log and for the
// user:
//   kOk           the call did what it was asked
//   kArg          the arguments were refused before anything was tried
//   kFail         the operating system refused or failed the call (number and text say why)
//   kMem          memory or another resource ran out
//   kUnsupported  this platform or this device cannot do it
// The number is errno on POSIX systems and GetLastError() on Windows, 0 when the failure has
// none.  Value type, any thread.
#pragma once

#include <string>
#include <utility>

namespace acqd {

class Status {
 public:
  enum class Code { kOk, kArg, kFail, kMem, kUnsupported };

  Status() = default;  // kOk
  static Status Ok() { return {}; }
  static Status Error(Code code, int os_error, std::string text) {
    return Status(code, os_error, std::move(text));
  }

  bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  // errno or GetLastError() of the failing call; 0 when there is none.
  int os_error() const { return os_error_; }
  // Why the call failed, in the operating system's words (with the call's name where it helps);
  // empty when ok.
  const std::string& text() const { return text_; }

 private:
  Status(Code code, int os_error, std::string text)
      : code_(code), os_error_(os_error), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  int os_error_ = 0;
  std::string text_;
};

}  // namespace acqd
