// Where records go: the RecordSink interface and RecordFile, the append to a recording file.
//
// Contract:
// - RecordSink::Append takes `size` bytes and reports how many reached their place; a short count
//   is not an error by itself, the caller keeps the rest.  Implementations are used from one
//   thread at a time.
// - RecordFile appends to the file named by its path: it opens it (append, created when missing,
//   mode 0666 less the umask) for this one call and closes it at once, so the file may be moved
//   or deleted between appends.  Interrupted writes are retried; a write that fails or makes no
//   progress ends the call (kWriteFailed with errno, or EIO for no progress) with the bytes
//   written so far counted.  No logging: the caller reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acqd {

struct AppendOutcome {
  enum Status { kDone, kOpenFailed, kWriteFailed };
  Status status = kDone;
  std::size_t written = 0;
  int error = 0;  // errno of the failure
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual AppendOutcome Append(const std::uint8_t* data, std::size_t size) = 0;
};

class RecordFile final : public RecordSink {
 public:
  void SetPath(std::string path) { path_ = std::move(path); }
  const std::string& Path() const { return path_; }
  AppendOutcome Append(const std::uint8_t* data, std::size_t size) override;

 private:
  std::string path_;
};

}  // namespace acqd
