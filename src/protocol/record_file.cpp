/*
 * Appends record bytes to a recording file, and cuts a crash-damaged tail first when a repair is
 * pending. Append opens the file through the held data folder (OpenForAppend), runs the pending
 * repair on that same descriptor, writes every byte, syncs on request and closes the file again.
 * RepairRecordingTail reads the file's facts, asks FindValidLength where the valid records end
 * through a ReadAt built on ReadExactlyAt, and truncates to that length. The platform helpers
 * return negated errno values, and the sign is flipped before they go out.
 */
#include "protocol/record_file.h"

#include <cerrno>

#include "base/file_io.h"
#include "base/safe_open.h"
#include "log/log.h"
#include "protocol/record_tail.h"

namespace acqd {

TailRepair RepairRecordingTail(int file, std::uint32_t record_size) {
  TailRepair repair;
  FileFacts facts;
  // A failed stat returns its errno with nothing cut and kept left at 0.
  if (const int error = FactsOf(file, facts); error != 0) {
    repair.error = -error;
    return repair;
  }
  repair.kept = facts.size;
  // A file that is not a regular one (a pipe, a device) keeps its reported size, and nothing is
  // read.
  if (!facts.regular) return repair;
  int read_error = 0;
  // FindValidLength only sees true or false, so the lambda keeps the read's errno in read_error
  // for the failure path below.
  const ReadAt read_at = [file, &read_error](std::uint64_t offset, std::span<std::uint8_t> into) {
    read_error = -ReadExactlyAt(file, offset, into);
    return read_error == 0;
  };
  const ValidLength valid = FindValidLength(facts.size, record_size, read_at);
  if (valid.read_failed) {
    repair.error = read_error;
    return repair;
  }
  // Nothing to cut: no truncate call.
  if (valid.length == facts.size) return repair;
  if (const int error = TruncateTo(file, valid.length); error != 0) {
    repair.error = -error;
    return repair;
  }
  repair.kept = valid.length;
  repair.removed = facts.size - valid.length;
  return repair;
}

TailRepair RepairRecordingTail(const std::string& path, std::uint32_t record_size) {
  const int file = SafeOpen(path, ReadWriteFlags(), 0);
  // A missing file has nothing to repair, so the result is all zeros with no error.
  if (file == -ENOENT) return {};
  // An open failure reports 0 bytes removed, 0 kept and the errno.
  if (file < 0) return {0, 0, -file};
  const TailRepair repair = RepairRecordingTail(file, record_size);
  CloseFile(file);
  return repair;
}

void RecordFile::ReleaseFolder() {
  if (folder_ >= 0) CloseFile(folder_);
  folder_ = -1;
}

int RecordFile::OpenForAppend() {
  if (folder_ < 0) {
    const int folder = OpenFolderOf(path_, rest_);
    if (folder < 0) return folder;
    folder_ = folder;
  }
  // The repair reads the tail through the same descriptor the records then go to.
  const int flags = AppendFlags(repair_record_size_ != 0);
  int file = OpenRegularBeneath(folder_, rest_, flags, 0666);
  if (file == -ENOENT) {
    // A recording into a sub-folder ("run1/a") makes the folders it needs.
    const int made = MakeFoldersBeneath(folder_, rest_);
    // When the sub-folders cannot be made, their error becomes the open result.
    file = made == 0 ? OpenRegularBeneath(folder_, rest_, flags, 0666) : made;
  }
  // The folder may be the cause (moved away, replaced): the next try opens it anew.
  if (file < 0) ReleaseFolder();
  return file;
}

int RecordFile::RepairTail(int file) {
  // 0 means no repair is pending.
  if (repair_record_size_ == 0) return 0;
  const TailRepair repair = RepairRecordingTail(file, repair_record_size_);
  if (repair.error != 0) return repair.error;
  // The pending size is cleared only after a successful repair, so a failed one is tried again by
  // the next Append.
  repair_record_size_ = 0;
  if (repair.removed > 0) {
    LogF(0,
         "Recording file %s: %llu bytes cut from its end before appending (a torn record or "
         "zeros left by a crash); %llu bytes kept",
         path_.c_str(), static_cast<unsigned long long>(repair.removed),
         static_cast<unsigned long long>(repair.kept));
  }
  return 0;
}

AppendOutcome RecordFile::Append(const std::uint8_t* data, std::size_t size, bool sync) {
  AppendOutcome outcome;
  const int file = OpenForAppend();
  if (file < 0) {
    outcome.status = AppendOutcome::kOpenFailed;
    outcome.error = -file;
    return outcome;
  }
  if (const int error = RepairTail(file); error != 0) {
    CloseFile(file);
    outcome.status = AppendOutcome::kOpenFailed;
    outcome.error = error;
    return outcome;
  }
  // The bytes written before a failure stay counted in outcome.written.
  if (const int error = WriteAll(file, data, size, outcome.written); error != 0) {
    outcome.status = AppendOutcome::kWriteFailed;
    outcome.error = -error;
  }
  // A sync runs only after a complete write, and its error is kept apart from the write status.
  if (sync && outcome.status == AppendOutcome::kDone) {
    outcome.sync_error = -SyncData(file);
  }
  CloseFile(file);
  return outcome;
}

}  // namespace acqd
