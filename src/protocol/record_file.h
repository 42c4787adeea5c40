// Where records go: the RecordSink interface (a hand-over of record bytes), RecordFileOps (the
// recording writer's view of one file) and RecordFile, the append to a recording file.
//
// Contract:
// - RecordSink::Append takes `size` bytes and reports how many it took; a short count is not an
//   error by itself, the caller keeps the rest.  Implementations are used from one thread at a
//   time.
// - RecordFileOps::Append appends `size` bytes (0 is allowed) and, when `sync` is set, brings the
//   file's data to stable storage afterwards (fdatasync); a failed sync is reported in
//   `sync_error` and does not change `written`.  Release() lets go of whatever the object holds
//   between appends.  Used by one thread at a time (the recording writer's).
// - RecordFile appends to the file named by its path: it opens it (append, created when missing,
//   mode 0666 less the umask) for this one call and closes it at once, so the file may be moved
//   or deleted between appends.  No symbolic link below the data folder is followed (SafeOpen's
//   checks): such a path fails to open with ELOOP or EXDEV.  Interrupted writes are retried; a
//   write that fails or makes no progress ends the call (kWriteFailed with errno, or EIO for no
//   progress) with the bytes written so far counted.  No logging: the caller reports.
// - The data folder (the part of the path SafeOpen opens as usual) is opened at the first append
//   and held, so that an append costs open+write+close and not three more calls for the folder.
//   It is let go by SetPath, ReleaseFolder (Release; the writer calls it when a recording ends),
//   any failed open and destruction: a data folder that was moved away or replaced is picked up
//   again by the next recording, or at the latest after the next failed open.  The file itself is
//   still looked up by name below the folder at every append.
// - Repair: after RepairTailBeforeNextAppend, the next Append first cuts what a crash left at the
//   file's end (RepairRecordingTail) and logs one line naming the file and the bytes cut, the one
//   thing RecordFile logs itself.  A failed repair fails the append as an open failure
//   (kOpenFailed with its errno, nothing written), and the next Append tries again: records
//   appended behind a torn record would all be misaligned.
//
// RepairRecordingTail cuts a recording file back to its whole, valid records (FindValidLength in
// record_tail.h) through the platform's file operations (base/file_io.h); nothing in front of the
// cut is touched.  Any thread; it returns errors as errno values and does not log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acqd {

struct AppendOutcome {
  enum Status { kDone, kOpenFailed, kWriteFailed };
  Status status = kDone;
  std::size_t written = 0;
  int error = 0;       // errno of the failure
  int sync_error = 0;  // errno of a failed sync after the bytes were written
};

struct TailRepair {
  std::uint64_t removed = 0;  // bytes cut from the end
  std::uint64_t kept = 0;     // the file's length afterwards
  int error = 0;              // errno of a failed open, stat, read or truncate; nothing cut then
};

// `file` is open for reading and writing; `record_size` is that of the records to be appended.
// A file that is not a regular one is left alone.
TailRepair RepairRecordingTail(int file, std::uint32_t record_size);
// The same for the file at `path`, opened with SafeOpen's checks; a missing file needs nothing.
TailRepair RepairRecordingTail(const std::string& path, std::uint32_t record_size);

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual AppendOutcome Append(const std::uint8_t* data, std::size_t size) = 0;
};

class RecordFileOps {
 public:
  virtual ~RecordFileOps() = default;
  virtual AppendOutcome Append(const std::uint8_t* data, std::size_t size, bool sync) = 0;
  virtual void Release() = 0;
  // The next Append first cuts what a crash left at the file's end, for records of
  // `record_size` bytes; a file layer that a crash cannot leave damaged ignores it.
  virtual void RepairTailBeforeNextAppend(std::uint32_t /*record_size*/) {}
};

class RecordFile final : public RecordSink, public RecordFileOps {
 public:
  RecordFile() = default;
  explicit RecordFile(std::string path) : path_(std::move(path)) {}
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() override { ReleaseFolder(); }

  void SetPath(std::string path) {
    ReleaseFolder();
    path_ = std::move(path);
    repair_record_size_ = 0;
  }
  void RepairTailBeforeNextAppend(std::uint32_t record_size) override {
    repair_record_size_ = record_size;
  }
  const std::string& Path() const { return path_; }
  AppendOutcome Append(const std::uint8_t* data, std::size_t size) override {
    return Append(data, size, false);
  }
  AppendOutcome Append(const std::uint8_t* data, std::size_t size, bool sync) override;
  void Release() override { ReleaseFolder(); }
  void ReleaseFolder();

 private:
  int OpenForAppend();
  // Runs the pending repair on `file`; 0 or an errno value.
  int RepairTail(int file);

  std::string path_;
  int folder_ = -1;                       // the held data folder, or -1
  std::string rest_;                      // path_ below the folder, set with folder_
  std::uint32_t repair_record_size_ = 0;  // a repair is due before the next append, or 0
};

}  // namespace acqd
