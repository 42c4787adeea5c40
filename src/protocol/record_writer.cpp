/*
 * Writes the record bytes of several streams to their files on a background thread, in cycles.
 * Under mutex_, Append copies a producer's bytes into a stream's queue of mapped chunks, or counts
 * them in a drop streak when room is short. Each Run cycle waits (WaitForCycle), moves the queued
 * chunks out (TakeWork), writes them without the lock (DoWork), then puts back what was not
 * written, recycles the written chunks and forgets finished streams (FinishWork). Flush waits for
 * a cycle that starts after it is called, and Close makes the next cycle write and sync the
 * stream's tail.
 */
#include "protocol/record_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/page_memory.h"
#include "base/safe_open.h"
#include "log/log.h"

namespace acqd {
namespace {

// The time field of the record at `record`; 0 for a hand-over shorter than a time field.
std::uint32_t TimeAt(const std::uint8_t* record, std::size_t available) {
  // A hand-over of fewer than 4 bytes has no time field and reads as 0.
  if (available < 4) return 0;
  return static_cast<std::uint32_t>(record[0]) | static_cast<std::uint32_t>(record[1]) << 8 |
         static_cast<std::uint32_t>(record[2]) << 16 | static_cast<std::uint32_t>(record[3]) << 24;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // Longer messages are cut at 599 characters by snprintf.
  char line[600];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

}  // namespace

// At least one chunk is always allowed: max_bytes 0, or any value below kChunkBytes, gives
// max_chunks_ 1.
RecordWriter::RecordWriter(Options options)
    : max_chunks_(std::max<std::size_t>(1, options.max_bytes / kChunkBytes)),
      closed_retry_(options.closed_retry) {
  MutexLock hold(mutex_);
  opener_ = std::move(options.opener);
}

RecordWriter::~RecordWriter() {
  // The thread is joined first, so no cycle touches spare_ while it is being unmapped. The final
  // cycle has already returned every stream's chunks.
  Stop();
  MutexLock hold(mutex_);
  for (std::uint8_t* bytes : spare_) UnmapPages(bytes, kChunkBytes);
  spare_.clear();
}

void RecordWriter::SetFileOpener(FileOpener opener) {
  MutexLock hold(mutex_);
  opener_ = std::move(opener);
}

void RecordWriter::Start() {
  // Start, Open and Stop all take join_lock_ before mutex_. While Stop is joining, no thread can
  // be started or assigned to thread_, so a joinable thread_ is never overwritten.
  MutexLock joining(join_lock_);
  MutexLock hold(mutex_);
  if (!running_) {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
}

RecordWriter::StreamId RecordWriter::Open(const std::string& path, std::uint32_t record_size,
                                          bool repair_tail) {
  MutexLock joining(join_lock_);
  MutexLock hold(mutex_);
  auto stream = std::make_unique<Stream>();
  stream->id = next_id_++;
  stream->path = path;
  // The record size is kept at 1 or more, because drop counts and status divide by it.
  stream->record_size = std::max<std::uint32_t>(1, record_size);
  // An installed opener supplies another RecordFileOps; otherwise the stream gets a RecordFile at
  // its path.
  stream->file = opener_ ? opener_(path) : std::make_unique<RecordFile>(path);
  if (repair_tail) stream->file->RepairTailBeforeNextAppend(stream->record_size);
  const StreamId id = stream->id;
  streams_.emplace(id, std::move(stream));
  // Open starts the thread itself, so Start is not required before it.
  if (!running_) {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  return id;
}

std::uint8_t* RecordWriter::TakeChunk() {
  if (!spare_.empty()) {
    std::uint8_t* bytes = spare_.back();
    spare_.pop_back();
    return bytes;
  }
  // Once max_chunks_ chunks are mapped, no more are taken and the caller gets nullptr.
  if (chunks_mapped_ >= max_chunks_) return nullptr;
  // Mapped, not allocated: unmapping gives the memory back to the system at once, whatever the
  // allocator would keep.
  std::uint8_t* bytes = MapPages(kChunkBytes);
  if (bytes != nullptr) ++chunks_mapped_;
  return bytes;
}

void RecordWriter::GiveBack(std::uint8_t* bytes) {
  // At most kSpareChunks chunks are kept for reuse; others are unmapped and no longer count as
  // mapped.
  if (spare_.size() < kSpareChunks) {
    spare_.push_back(bytes);
    return;
  }
  UnmapPages(bytes, kChunkBytes);
  --chunks_mapped_;
}

RecordWriter::HandOver RecordWriter::Append(StreamId id, const std::uint8_t* data,
                                            std::size_t size) {
  HandOver result;
  MutexLock hold(mutex_);
  const auto found = streams_.find(id);
  // An unknown or closed stream, or an empty hand-over, gets the default HandOver and changes
  // nothing.
  if (found == streams_.end() || found->second->closed || size == 0) return result;
  Stream& stream = *found->second;
  // Room: what the last chunk has left, spare chunks and chunks still to be mapped.
  std::size_t room = stream.queued.empty() ? 0 : kChunkBytes - stream.queued.back().fill;
  // For example, with 100 bytes left in the last chunk, no spare chunk and every chunk mapped,
  // room is 100, so a 160-byte hand-over is dropped whole and none of it is copied.
  room += (spare_.size() + (max_chunks_ - std::min(max_chunks_, chunks_mapped_))) * kChunkBytes;
  if (room < size) {
    const std::uint64_t records = size / stream.record_size;
    if (!stream.dropping) {
      stream.dropping = true;
      // The first dropped hand-over opens a streak with its first record's time and reports that
      // once.
      stream.streak = {0, TimeAt(data, size), 0};
      result.streak_began = true;
      result.first_dropped = stream.streak.first_time;
    }
    stream.streak.records += records;
    if (records > 0) {
      // This is the offset of the last whole record: 10 records of 16 bytes give 144.
      const std::size_t last = (records - 1) * stream.record_size;
      stream.streak.last_time = TimeAt(data + last, size - last);
    }
    stream.records_dropped += records;
    return result;
  }
  std::size_t copied = 0;
  while (copied < size) {
    // A new chunk is taken when there is none or the last one is full.
    if (stream.queued.empty() || stream.queued.back().fill == kChunkBytes) {
      std::uint8_t* bytes = TakeChunk();
      if (bytes == nullptr) break;  // the system refused: the rest counts as dropped below
      stream.queued.push_back({bytes, 0, 0});
    }
    Chunk& tail = stream.queued.back();
    const std::size_t part = std::min(size - copied, kChunkBytes - tail.fill);
    std::memcpy(tail.bytes + tail.fill, data + copied, part);
    tail.fill += static_cast<std::uint32_t>(part);
    copied += part;
  }
  stream.bytes_queued += copied;
  // Bytes a refused mapping left uncopied count as dropped records, in whole records.
  stream.records_dropped += (size - copied) / stream.record_size;
  result.taken = copied == size;
  // Any hand-over that gets copied ends a running drop streak, which is returned once.
  if (stream.dropping) {
    stream.dropping = false;
    result.streak_ended = stream.streak;
  }
  // The writer is notified only while it sleeps with nothing to do; otherwise the pending data is
  // picked up by the timed wait.
  if (idle_) {
    idle_ = false;
    wake_.notify_one();
  }
  return result;
}

std::optional<RecordWriter::DropStreak> RecordWriter::Close(StreamId id) {
  MutexLock hold(mutex_);
  const auto found = streams_.find(id);
  if (found == streams_.end() || found->second->closed) return std::nullopt;
  Stream& stream = *found->second;
  // A closed stream refuses further appends but stays until drained, or given up after
  // closed_retry_.
  stream.closed = true;
  stream.closed_at = Clock::now();
  std::optional<DropStreak> streak;
  // Only a running streak is returned, for the caller to report.
  if (stream.dropping) streak = stream.streak;
  stream.dropping = false;
  hurry_ = true;
  wake_.notify_one();  // the end of a recording is written and synced without waiting a cycle
  return streak;
}

RecordingStatus RecordWriter::StatusOf(const Stream& stream) {
  RecordingStatus status;
  status.path = stream.path;
  status.open = !stream.closed;
  // Counts whole records only; record_size is at least 1.
  status.records_written = stream.bytes_written / stream.record_size;
  status.records_dropped = stream.records_dropped;
  status.bytes_queued = stream.bytes_queued;
  status.last_error = stream.last_error;
  status.error_since = stream.error_since;
  return status;
}

std::optional<RecordingStatus> RecordWriter::Status(StreamId id) const {
  MutexLock hold(mutex_);
  const auto found = streams_.find(id);
  if (found == streams_.end()) return std::nullopt;
  return StatusOf(*found->second);
}

std::vector<RecordingStatus> RecordWriter::Snapshot() const {
  MutexLock hold(mutex_);
  std::vector<RecordingStatus> all;
  for (const auto& [id, stream] : streams_) all.push_back(StatusOf(*stream));
  return all;
}

std::size_t RecordWriter::MappedBytes() const {
  MutexLock hold(mutex_);
  return chunks_mapped_ * kChunkBytes;
}

void RecordWriter::Flush() {
  MutexLock hold(mutex_);
  // Without a thread no cycle would ever finish, so the call returns at once.
  if (!running_) return;
  // A cycle already running may have taken its work before this call's data arrived. With
  // cycles_started_ at 7, the wait is for cycles_finished_ to reach 8, the next cycle to start.
  // flush_until_ keeps the largest target asked for.
  const std::uint64_t target = cycles_started_ + 1;
  flush_until_ = std::max(flush_until_, target);
  wake_.notify_one();
  while (running_ && cycles_finished_ < target) cycle_done_.wait(mutex_);
}

void RecordWriter::Stop() {
  MutexLock joining(join_lock_);
  {
    MutexLock hold(mutex_);
    if (!running_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  // The join happens without mutex_, since Run needs it to finish its last cycle.
  thread_.join();
  MutexLock hold(mutex_);
  stopping_ = false;
  running_ = false;
  // Flush waiters wake and leave, because running_ is now false.
  cycle_done_.notify_all();
}

bool RecordWriter::AnyPending() const {
  for (const auto& [id, stream] : streams_) {
    // A closed stream counts as pending, so a cycle runs to forget it. The caller holds mutex_.
    if (!stream->queued.empty() || stream->unsynced || stream->closed) return true;
  }
  return false;
}

void RecordWriter::WaitForCycle() {
  // With nothing wanted or pending, the writer sleeps until woken and sets idle_ so that Append
  // notifies. With data pending, it waits up to kCycle.
  if (!CycleWanted() && !AnyPending()) {
    idle_ = true;
    while (idle_ && !CycleWanted()) wake_.wait(mutex_);
    idle_ = false;
  } else if (!CycleWanted()) {
    // Records keep coming: they are gathered for a cycle, so that each file gets one write per
    // cycle however many hand-overs there were.  A Close, Flush or Stop cuts the wait short.
    const auto until = Clock::now() + kCycle;
    while (!CycleWanted() && Clock::now() < until) wake_.wait_until(mutex_, until);
  }
  // This cycle covers whatever Close asked for.
  hurry_ = false;
}

void RecordWriter::Run() {
  for (;;) {
    std::vector<Work> work;
    bool final = false;
    {
      MutexLock hold(mutex_);
      WaitForCycle();
      // stopping_ is read under the same lock as TakeWork, so the final cycle takes everything
      // queued before Stop.
      final = stopping_;
      ++cycles_started_;
      // Stream pointers in the work stay valid without the lock: streams are erased only by
      // Forget, on this thread, under mutex_.
      work = TakeWork(final);
    }
    std::vector<std::string> log;
    DoWork(work, log);
    {
      MutexLock hold(mutex_);
      FinishWork(work, final, log);
    }
    // Logged before the cycle counts as done: a Flush returns with the cycle's messages written.
    for (const std::string& line : log) WriteLog(line, 0);
    {
      MutexLock hold(mutex_);
      ++cycles_finished_;
      cycle_done_.notify_all();
    }
    // The final cycle has forgotten every stream, so the thread ends.
    if (final) return;
  }
}

std::vector<RecordWriter::Work> RecordWriter::TakeWork(bool final) {
  std::vector<Work> work;
  const Clock::time_point now = Clock::now();
  for (auto& [id, owned] : streams_) {
    Stream& stream = *owned;
    Work item;
    item.stream = &stream;
    item.chunks.assign(stream.queued.begin(), stream.queued.end());
    stream.queued.clear();
    // The chunk being filled goes too: the producer starts a new one.
    const bool sync_due =
        stream.unsynced && (now - stream.unsynced_since >= kSyncInterval || stream.closed || final);
    const bool writes = !item.chunks.empty();
    // A closing or final stream with bytes to write is synced in the same call as its last chunk.
    item.sync = sync_due || ((stream.closed || final) && writes);
    if (writes || item.sync || stream.closed) work.push_back(std::move(item));
  }
  return work;
}

void RecordWriter::DoWork(std::vector<Work>& work, std::vector<std::string>& log) {
  // Work follows StreamId order, so an earlier stream on the same path comes first. Once it fails
  // to write everything, later streams on that path wait a cycle, so their bytes never land ahead
  // of its bytes.
  std::vector<const std::string*> held_back;  // paths whose earlier stream still holds bytes
  for (Work& item : work) {
    const bool waits =
        std::any_of(held_back.begin(), held_back.end(),
                    [&](const std::string* path) { return *path == item.stream->path; });
    if (waits) {
      held_back.push_back(&item.stream->path);
      continue;
    }
    WriteStream(item, log);
    if (item.consumed < item.chunks.size()) held_back.push_back(&item.stream->path);
  }
}

void RecordWriter::PrepareForFirstAppend(Stream& stream) {
  // Nothing to do yet for a file that is only appended to.
  stream.prepared = true;
}

void RecordWriter::WriteStream(Work& item, std::vector<std::string>& log) {
  Stream& stream = *item.stream;
  // Preparation runs once, before the stream's first non-empty write.
  if (!stream.prepared && !item.chunks.empty()) PrepareForFirstAppend(stream);
  AppendOutcome outcome;
  for (std::size_t i = 0; i < item.chunks.size(); ++i) {
    Chunk& chunk = item.chunks[i];
    const bool last = i + 1 == item.chunks.size();
    outcome =
        stream.file->Append(chunk.bytes + chunk.done, chunk.fill - chunk.done, item.sync && last);
    // The clamp keeps done within fill even if more is reported.
    chunk.done +=
        static_cast<std::uint32_t>(std::min<std::size_t>(outcome.written, chunk.fill - chunk.done));
    item.written += outcome.written;
    // unsynced_since marks the first unsynced byte; kSyncInterval counts from it.
    if (outcome.written > 0 && !stream.unsynced) {
      stream.unsynced = true;
      stream.unsynced_since = Clock::now();
    }
    // The loop stops at the first failure or short write; the rest stays for FinishWork to queue
    // again.
    if (outcome.status != AppendOutcome::kDone || chunk.done < chunk.fill) break;
    ++item.consumed;
  }
  // A due sync with nothing to write uses a zero-byte append.
  if (item.chunks.empty() && item.sync) outcome = stream.file->Append(nullptr, 0, true);
  const bool all_written = item.consumed == item.chunks.size();
  // unsynced is cleared only when every chunk was written and the sync succeeded.
  if (all_written && item.sync && outcome.status == AppendOutcome::kDone &&
      outcome.sync_error == 0) {
    stream.unsynced = false;
  }
  if (outcome.status != AppendOutcome::kDone || !all_written) {
    // A short write with status kDone counts as a write failure, and EIO stands in for a missing
    // errno.
    item.failure =
        outcome.status == AppendOutcome::kDone ? AppendOutcome::kWriteFailed : outcome.status;
    item.error = outcome.error != 0 ? outcome.error : EIO;
  } else if (outcome.sync_error != 0) {
    // Only the sync failed; item.failure is not set here, so the message below takes the sync
    // wording.
    item.error = outcome.sync_error;
  }
  const bool failed = item.error != 0;
  // A message is logged only when a stream starts failing, not on every failing cycle.
  if (failed && !stream.failing) {
    std::uint64_t held = 0;
    for (std::size_t i = item.consumed; i < item.chunks.size(); ++i) {
      held += item.chunks[i].fill - item.chunks[i].done;
    }
    const char* what = item.failure == AppendOutcome::kOpenFailed    ? "Cannot open recording file"
                       : item.failure == AppendOutcome::kWriteFailed ? "Cannot write recording file"
                                                                     : "Cannot sync recording file";
    log.push_back(Format("%s %s (%s); %llu bytes of records held", what, stream.path.c_str(),
                         OpenErrorText(item.error).c_str(), static_cast<unsigned long long>(held)));
  }
  stream.failing = failed;
}

void RecordWriter::FinishWork(std::vector<Work>& work, bool final, std::vector<std::string>& log) {
  const Clock::time_point now = Clock::now();
  for (Work& item : work) {
    Stream& stream = *item.stream;
    // What was not written goes back in front of what came in meanwhile.
    for (std::size_t i = item.chunks.size(); i > item.consumed; --i) {
      stream.queued.push_front(item.chunks[i - 1]);
    }
    for (std::size_t i = 0; i < item.consumed; ++i) GiveBack(item.chunks[i].bytes);
    stream.bytes_queued -= item.written;
    stream.bytes_written += item.written;
    if (item.error != 0) {
      // error_since marks the start of an error run and is not moved by later errors.
      if (stream.last_error == 0) stream.error_since = std::chrono::system_clock::now();
      stream.last_error = item.error;
    } else if (!item.chunks.empty() || item.sync) {
      stream.last_error = 0;
    }
  }
  for (auto at = streams_.begin(); at != streams_.end();) {
    Stream& stream = *at->second;
    // next is taken before Forget erases at.
    const auto next = std::next(at);
    const bool drained = stream.queued.empty() && !stream.unsynced;
    // A closed stream still holding bytes is given up once closed_retry_ has passed since Close.
    const bool given_up = !stream.queued.empty() && now - stream.closed_at >= closed_retry_;
    // The final cycle forgets every stream and drops whatever it still holds.
    if (final || (stream.closed && (drained || given_up))) Forget(at, log);
    at = next;
  }
}

void RecordWriter::Forget(std::map<StreamId, std::unique_ptr<Stream>>::iterator at,
                          std::vector<std::string>& log) {
  Stream& stream = *at->second;
  // The bytes still queued are reported as whole records.
  if (stream.bytes_queued > 0) {
    log.push_back(Format(
        "Recording file %s: %llu records could not be written and are dropped", stream.path.c_str(),
        static_cast<unsigned long long>(stream.bytes_queued / stream.record_size)));
  }
  for (const Chunk& chunk : stream.queued) GiveBack(chunk.bytes);
  // Releasing the file is no disk operation (it closes the held folder).
  stream.file->Release();
  streams_.erase(at);
}

}  // namespace acqd
