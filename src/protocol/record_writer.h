// RecordWriter: the thread that writes every recording's records to its file, and the bounded
// hand-over that brings the records there from the readers.
//
// One writer for all recordings: the recordings share the data folder and with it the disk, so a
// disk that stalls stalls every one of them alike, and more writer threads would only wait side by
// side.  One thread gathers every file's writes into one wake-up per cycle, keeps the sync cadence
// in one place and leaves the cores to the readers, which must never wait.
//
// Contract:
// - Threads: Open, Append, Close, Snapshot and Held may be called from any thread and never wait
//   for the disk: the writer holds its lock only to move chunks and counters, never during a file
//   operation.  Flush and Stop wait for the writer on purpose (tests, the daemon's end).  Only the
//   writer thread calls the RecordFileOps.  Lock order: a caller's own lock (StateLock) before the
//   writer's.
// - Hand-over: Append copies the bytes (whole records) into the stream's chunks of kChunkBytes,
//   taken from a pool: mapped as needed, and unmapped when more than kSpareChunks lie idle, so
//   memory goes back after a stall.  All streams together hold at most `max_bytes`; a hand-over
//   that does not fit is dropped whole and counted, and the result says when a streak of drops
//   begins and ends (with the times of the first and last record dropped), so that the caller logs
//   it with the recording's name.
// - Writing: every kCycle while anything is queued or unsynced (at once after an idle spell), the
//   writer appends each stream's queued bytes to its file, streams in the order they were opened.
//   A stream waits while an earlier stream on the same path still holds bytes: a file gets its
//   recordings' bytes in order.  A failed open or write keeps the unwritten bytes for the next
//   cycle and is logged once per streak.  A file is synced with the write (fdatasync) once its
//   oldest unsynced bytes are kSyncInterval old, and at once when its recording has ended, so a
//   record reaches stable storage within the reader's flush window + kCycle + kSyncInterval.
// - Close: the stream takes no more bytes; the writer writes and syncs what it holds and then
//   forgets it.  Bytes that still cannot be written `closed_retry` after the close are dropped and
//   their records counted in the log.
// - Stop: one last attempt at every stream, a sync of every file written, the count of what could
//   not be written in the log, every stream forgotten and the thread joined.  The next Open starts
//   the thread again.  The destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_safety.h"
#include "protocol/record_file.h"

namespace acqd {

// A recording's counters as the writer sees them, for the status files.
struct RecordingStatus {
  std::string path;
  bool open = false;                  // the recording still hands records over
  std::uint64_t records_written = 0;  // whole records that reached the file
  std::uint64_t records_dropped = 0;  // did not fit the hand-over, or never reached the file
  std::uint64_t bytes_queued = 0;     // handed over, not yet written
  int last_error = 0;  // errno of the failing open, write or sync; 0 when the last succeeded
  std::chrono::system_clock::time_point error_since{};  // when that error's streak began
};

class RecordWriter {
 public:
  using StreamId = std::uint64_t;  // 0 is no stream
  using Clock = std::chrono::steady_clock;
  using FileOpener = std::function<std::unique_ptr<RecordFileOps>(const std::string& path)>;

  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kSpareChunks = 32;
  // Ten converters at 3,000,000 baud make up to about 1.2 MB of records a second each (int16
  // samples at full line rate, four times the line's bytes); 128 MiB holds ten seconds of that.
  static constexpr std::size_t kDefaultMaxBytes = 128u * 1024 * 1024;
  static constexpr std::chrono::milliseconds kCycle{100};
  static constexpr std::chrono::milliseconds kSyncInterval{500};
  static constexpr std::chrono::milliseconds kDefaultClosedRetry{10000};

  // A run of hand-overs dropped for want of room.
  struct DropStreak {
    std::uint64_t records = 0;
    std::uint32_t first_time = 0;  // the time field of the first record dropped
    std::uint32_t last_time = 0;   // ... and of the last one
  };
  struct HandOver {
    bool taken = false;
    bool streak_began = false;               // this hand-over is the first one dropped...
    std::uint32_t first_dropped = 0;         // ...and this the time of its first record
    std::optional<DropStreak> streak_ended;  // this one was taken after a streak of drops
  };

  struct Options {
    std::size_t max_bytes = kDefaultMaxBytes;
    std::chrono::milliseconds closed_retry = kDefaultClosedRetry;
    FileOpener opener;  // empty: RecordFile
  };

  RecordWriter() : RecordWriter(Options{}) {}
  explicit RecordWriter(Options options);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Replaces the file layer for streams opened from now on (empty: RecordFile).
  void SetFileOpener(FileOpener opener) EXCLUDES(mutex_);

  // Starts the thread if it does not run (the daemon starts it with itself, so that its threads
  // stay the same while it records).
  void Start() EXCLUDES(mutex_);
  // A new stream into `path` for records of `record_size` bytes; starts the thread if needed.
  // With `repair_tail` the stream's first write cuts what a crash left at the file's end
  // (RecordFileOps::RepairTailBeforeNextAppend).
  StreamId Open(const std::string& path, std::uint32_t record_size, bool repair_tail = true)
      EXCLUDES(mutex_);
  // Hands over `size` bytes of whole records of `stream`; never waits for the disk.
  HandOver Append(StreamId stream, const std::uint8_t* data, std::size_t size) EXCLUDES(mutex_);
  // Ends the stream (see above); a drop streak still running is returned, for the log.
  std::optional<DropStreak> Close(StreamId stream) EXCLUDES(mutex_);

  std::optional<RecordingStatus> Status(StreamId stream) const EXCLUDES(mutex_);
  // Every stream the writer still knows, open or ending, in the order they were opened.
  std::vector<RecordingStatus> Snapshot() const EXCLUDES(mutex_);
  // Bytes held in chunks (queued and spare), for the memory bound's tests.
  std::size_t MappedBytes() const EXCLUDES(mutex_);

  // Waits until a whole writer cycle has run after this call (every stream tried once).
  void Flush() EXCLUDES(mutex_);
  void Stop() EXCLUDES(mutex_);

 private:
  struct Chunk {
    std::uint8_t* bytes = nullptr;
    std::uint32_t fill = 0;
    std::uint32_t done = 0;  // written to the file
  };
  // One recording.  The fields marked (lock) are read and written under mutex_; the others belong
  // to the writer thread alone.  Only the writer thread erases a stream.
  struct Stream {
    StreamId id = 0;
    std::string path;
    std::uint32_t record_size = 8;
    std::unique_ptr<RecordFileOps> file;
    std::deque<Chunk> queued;                             // (lock)
    std::uint64_t bytes_queued = 0;                       // (lock)
    std::uint64_t bytes_written = 0;                      // (lock)
    std::uint64_t records_dropped = 0;                    // (lock)
    bool closed = false;                                  // (lock)
    Clock::time_point closed_at{};                        // (lock)
    bool dropping = false;                                // (lock)
    DropStreak streak;                                    // (lock)
    int last_error = 0;                                   // (lock)
    std::chrono::system_clock::time_point error_since{};  // (lock)
    // Writer thread only.
    bool prepared = false;
    bool failing = false;
    bool unsynced = false;
    Clock::time_point unsynced_since{};
  };
  struct Work {
    Stream* stream = nullptr;
    std::vector<Chunk> chunks;
    std::size_t consumed = 0;  // leading chunks written whole
    bool sync = false;
    int error = 0;
    AppendOutcome::Status failure = AppendOutcome::kDone;
    std::uint64_t written = 0;
  };

  void Run() EXCLUDES(mutex_);
  // Waits for a reason to run a cycle; false when the thread should end after a last cycle.
  void WaitForCycle() REQUIRES(mutex_);
  std::vector<Work> TakeWork(bool final) REQUIRES(mutex_);
  void DoWork(std::vector<Work>& work, std::vector<std::string>& log);
  void WriteStream(Work& work, std::vector<std::string>& log);
  // The place where a file left behind by a crash is made whole before the recording's first
  // append (the writer thread, before any byte of the stream is written).
  void PrepareForFirstAppend(Stream& stream);
  void FinishWork(std::vector<Work>& work, bool final, std::vector<std::string>& log)
      REQUIRES(mutex_);
  void Forget(std::map<StreamId, std::unique_ptr<Stream>>::iterator at,
              std::vector<std::string>& log) REQUIRES(mutex_);
  bool AnyPending() const REQUIRES(mutex_);
  bool CycleWanted() const REQUIRES(mutex_) {
    return stopping_ || hurry_ || flush_until_ > cycles_finished_;
  }
  std::uint8_t* TakeChunk() REQUIRES(mutex_);
  void GiveBack(std::uint8_t* bytes) REQUIRES(mutex_);
  // Called with mutex_ held.
  static RecordingStatus StatusOf(const Stream& stream);

  const std::size_t max_chunks_;
  const std::chrono::milliseconds closed_retry_;

  mutable Mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any cycle_done_;
  FileOpener opener_ GUARDED_BY(mutex_);
  std::map<StreamId, std::unique_ptr<Stream>> streams_ GUARDED_BY(mutex_);
  StreamId next_id_ GUARDED_BY(mutex_) = 1;
  std::vector<std::uint8_t*> spare_ GUARDED_BY(mutex_);
  std::size_t chunks_mapped_ GUARDED_BY(mutex_) = 0;
  bool idle_ GUARDED_BY(mutex_) = false;   // the writer waits without a time limit
  bool hurry_ GUARDED_BY(mutex_) = false;  // a Close asks for a cycle now
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  std::uint64_t cycles_started_ GUARDED_BY(mutex_) = 0;
  std::uint64_t cycles_finished_ GUARDED_BY(mutex_) = 0;
  std::uint64_t flush_until_ GUARDED_BY(mutex_) = 0;  // a Flush waits for this cycle to finish
  // Taken before mutex_ by Open and Stop, so that a thread is never started while one is joined.
  Mutex join_lock_;
  std::thread thread_ GUARDED_BY(join_lock_);
};

}  // namespace acqd
