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
//   kBusy         someone else holds it (the instance lock: another acqd runs)
//   kExists       the name is taken (a file placed only while its name is free)
//   kMissing      there was nothing to act on (a file to remove that is gone already)
// The number is errno on POSIX systems and GetLastError() on Windows, 0 when the failure has
// none; an interface whose callers log errno values says so and gives errno on both.
//
// Where it is used: the interfaces in base/ that a platform folder implements once per system and
// that are called a few times per run or per cycle: the instance lock (base/instance_lock.h), the
// status-file replace (base/status_file.h), the stop requests (base/stop_requests.h), the file
// placement of acqd-ctl (base/file_placement.h), and inside the platform folders the serial port
// listers' look for converters (turned into FT_OTHER_ERROR for the portable code, which speaks the
// converter library's FT_STATUS).
// Where it is not: the file layer (base/safe_open.h, base/file_io.h) keeps descriptors and -errno.
// It is on the recording path (every record goes through it), its calls and results are POSIX's
// own shape on both systems, and its errno values are what its callers compare (ENOSPC, EINTR,
// kNotRegularFile) and what its log texts are made of (OpenErrorText); a text per call would cost
// an allocation on every failed write and add nothing.  Nor do calls that cannot fail
// (OwnProcessId), that answer a question (IdentityOf, InstanceLockHolder: nothing when there is
// none), that degrade by design instead of failing (ChangeWatch polls a folder it cannot watch), or
// whose one failure a null says as the allocator's does (MapPages: no memory).  The converter
// interface (base/ftd2xx.h) keeps FT_STATUS: it is the converter library's own.
//
// Value type (one code, one int, one string: a success carries no text and allocates nothing),
// cheap to copy; any thread; no exceptions.
#pragma once

#include <string>
#include <utility>

namespace acqd {

class Status {
 public:
  enum class Code { kOk, kArg, kFail, kMem, kUnsupported, kBusy, kExists, kMissing };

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
