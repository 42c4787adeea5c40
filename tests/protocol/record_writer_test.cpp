// The hand-over from the readers to the recording writer, over an in-memory disk that can be held
// (a stalled disk) or made to fail: what is taken reaches the file whole and in order, what does
// not fit is dropped and counted, memory goes back, and no caller waits for the disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/record_writer.h"
#include "protocol/sensor_state.h"
#include "sensor_state_access.h"
#include "test_support.h"

namespace acqd::test {
namespace {

// Sizes below are written in the writer's own chunks, so each case keeps the same shape whatever
// kChunkBytes is.
constexpr std::size_t kChunk = RecordWriter::kChunkBytes;

// Files in memory, shared by every file object of the same path.  Held() makes every file
// operation wait until Release(); Fail() makes the next appends to a path fail.
class FakeDisk {
 public:
  // A call counts itself as waiting and wakes WriterWaits before it blocks, so a test can tell
  // that the writer has reached the disk. A pending failure for the path is used up first and
  // writes nothing; otherwise the bytes are appended and, on sync, the file's whole length is
  // noted as synced.
  AppendOutcome Append(const std::string& path, const std::uint8_t* data, std::size_t size,
                       bool sync) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    // operator[] makes a zero-count entry for a path never failed, which falls through to the
    // write.
    Failure& failure = failures_[path];
    if (failure.count > 0) {
      --failure.count;
      return {failure.status, 0, failure.error, 0};
    }
    if (size > 0) files_[path].append(reinterpret_cast<const char*>(data), size);
    // The synced size is the whole file's length after this append, which is what Synced is
    // compared with (records taken times 8).
    if (sync) synced_[path] = files_[path].size();
    return {AppendOutcome::kDone, size, 0, 0};
  }

  // Only later operations block; one already past the wait in Append finishes.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    // Wakes every Append blocked in the wait, whose predicate now holds.
    changed_.notify_all();
  }
  // Waits until the writer is inside a held file operation.
  bool WriterWaits() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after 10 s and returns false, so a writer that never reaches the disk fails the
    // assertion instead of hanging the test.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  // Replaces any earlier failure of the path: the next `count` appends fail with `status` and
  // `error`, and later ones write again.
  void Fail(const std::string& path, int count, AppendOutcome::Status status, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[path] = {count, status, error};
  }
  // An unknown path gives an empty string here and 0 in Synced, through operator[].
  std::string File(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_[path];
  }
  // How many bytes of the file had reached stable storage at its last sync.
  std::size_t Synced(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_[path];
  }

 private:
  struct Failure {
    int count = 0;
    AppendOutcome::Status status = AppendOutcome::kDone;
    int error = 0;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::size_t> synced_;
  std::map<std::string, Failure> failures_;
};

// The factory in Make creates one of these per path the writer opens. Every call goes to the
// shared disk, so two file objects for one path see the same bytes.
class FakeFile final : public RecordFileOps {
 public:
  FakeFile(FakeDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
  AppendOutcome Append(const std::uint8_t* data, std::size_t size, bool sync) override {
    return disk_.Append(path_, data, size, sync);
  }
  void Release() override {}

 private:
  FakeDisk& disk_;
  std::string path_;
};

// `count` records of 8 bytes with the times first, first + 1, ... and the value of the time.
std::string Records(std::uint32_t first, std::size_t count) {
  std::string bytes;
  for (std::uint32_t time = first; time < first + count; ++time) {
    std::uint8_t record[8];
    for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(time >> (8 * i));
    const float value = static_cast<float>(time);
    std::memcpy(record + 4, &value, 4);
    bytes.append(reinterpret_cast<const char*>(record), 8);
  }
  return bytes;
}

class RecordWriterTest : public ::testing::Test {
 protected:
  // Replaces the writer. The options are the byte limit, the retry time for an ended recording
  // that cannot be written (0 in the give-up test), and a factory of fake files.
  void Make(std::size_t max_bytes,
            std::chrono::milliseconds closed_retry = std::chrono::seconds(10)) {
    writer = std::make_unique<RecordWriter>(RecordWriter::Options{
        max_bytes, closed_retry,
        [this](const std::string& path) { return std::make_unique<FakeFile>(disk, path); }});
  }
  void SetUp() override { Make(RecordWriter::kDefaultMaxBytes); }
  // The disk is released before the writer is destroyed, so no file operation is still blocked on
  // a held disk at that point.
  void TearDown() override {
    disk.Release();
    writer.reset();
  }
  RecordWriter::HandOver Hand(RecordWriter::StreamId stream, const std::string& bytes) {
    return writer->Append(stream, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          bytes.size());
  }
  // Holds the disk with the writer inside a file operation, one record of `stream` taken.
  void Stall(RecordWriter::StreamId stream, const std::string& first) {
    // The hold comes first, so the write of `first` blocks. WriterWaits then proves the writer is
    // inside that write.
    disk.Hold();
    ASSERT_TRUE(Hand(stream, first).taken);
    ASSERT_TRUE(disk.WriterWaits());
  }

  LogCapture log;
  FakeDisk disk;
  std::unique_ptr<RecordWriter> writer;
};

TEST_F(RecordWriterTest, TheFileGetsEveryByteTakenInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> records;  // records per hand-over
  };
  const Case cases[] = {
      {"one record", {1}},
      {"the reader's batches", {2000, 2000, 17, 2000}},
      {"across chunk ends", {kChunk / 8 - 1, 2, kChunk / 8, 3 * kChunk / 8 + 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("data//") + c.name;
    const auto stream = writer->Open(path, 8);
    std::string sent;
    std::uint32_t time = 0;
    for (const std::size_t count : c.records) {
      const std::string bytes = Records(time, count);
      // `time` ends as the number of records sent, which is what records_written must be.
      time += static_cast<std::uint32_t>(count);
      EXPECT_TRUE(Hand(stream, bytes).taken);
      sent += bytes;
    }
    writer->Flush();
    EXPECT_EQ(disk.File(path), sent);
    ASSERT_TRUE(writer->Status(stream));
    EXPECT_EQ(writer->Status(stream)->records_written, time);
    // After Flush nothing stays queued.
    EXPECT_EQ(writer->Status(stream)->bytes_queued, 0u);
    writer->Close(stream);
  }
}

TEST_F(RecordWriterTest, WhenFullNewerRecordsAreDroppedCountedAndTheGapNamed) {
  // With two chunks the writer may hold, the stalled first chunk leaves one for the hand-overs.
  Make(2 * kChunk);
  const auto stream = writer->Open("data//full.dat", 8);
  Stall(stream, Records(0, 1));  // the writer holds the first chunk, one chunk is left
  // Records 1 to 8000 still fit, so the file will hold records 0 to 8000.
  for (std::uint32_t batch = 0; batch < 4; ++batch) {
    EXPECT_TRUE(Hand(stream, Records(1 + batch * 2000, 2000)).taken) << batch;
  }
  // The first refused batch starts at time 8001, which is reported as the streak's first dropped
  // time.
  const RecordWriter::HandOver first_drop = Hand(stream, Records(8001, 2000));
  EXPECT_FALSE(first_drop.taken);
  EXPECT_TRUE(first_drop.streak_began);
  EXPECT_EQ(first_drop.first_dropped, 8001u);
  const RecordWriter::HandOver second_drop = Hand(stream, Records(10001, 2000));
  EXPECT_FALSE(second_drop.taken);
  EXPECT_FALSE(second_drop.streak_began) << "one report per streak";
  // Two refused batches of 2000.
  EXPECT_EQ(writer->Status(stream)->records_dropped, 4000u);

  disk.Release();
  writer->Flush();
  EXPECT_EQ(disk.File("data//full.dat"), Records(0, 8001));
  const RecordWriter::HandOver after = Hand(stream, Records(12001, 10));
  EXPECT_TRUE(after.taken);
  // The first taken hand-over after the release closes the streak: 4000 records, times 8001 to
  // 12000 (10001 + 1999).
  ASSERT_TRUE(after.streak_ended);
  EXPECT_EQ(after.streak_ended->records, 4000u);
  EXPECT_EQ(after.streak_ended->first_time, 8001u);
  EXPECT_EQ(after.streak_ended->last_time, 12000u);
  writer->Flush();
  EXPECT_EQ(disk.File("data//full.dat"), Records(0, 8001) + Records(12001, 10));
}

TEST_F(RecordWriterTest, AStallDrainsInOrderAndGivesTheMemoryBack) {
  // 64 chunks is enough that nothing below is refused.
  Make(64 * kChunk);
  const auto a = writer->Open("data//a.dat", 8);
  const auto b = writer->Open("data//b.dat", 8);
  Stall(a, Records(0, 1));
  // Each stream gets 20 chunks' worth of records, 40 chunks in all.
  const std::size_t per_stream = 20 * kChunk / 8;  // 40 chunks in all, past the spare ones
  for (std::size_t done = 0; done < per_stream; done += 2000) {
    ASSERT_TRUE(Hand(a, Records(1 + done, 2000)).taken);
    ASSERT_TRUE(Hand(b, Records(done, 2000)).taken);
  }
  // The queued bytes are in mapped memory while the disk is held.
  EXPECT_GE(writer->MappedBytes(), 40 * kChunk);
  EXPECT_GT(writer->Status(a)->bytes_queued, 0u);

  disk.Release();
  writer->Flush();
  // Hand-overs come in 2000s, so the count sent rounds per_stream up to a multiple of 2000. For
  // example, 5000 would give 6000.
  const std::size_t sent = (per_stream + 1999) / 2000 * 2000;
  // Stream a also has the record taken by Stall.
  EXPECT_EQ(disk.File("data//a.dat"), Records(0, sent + 1));
  EXPECT_EQ(disk.File("data//b.dat"), Records(0, sent));
  // Once drained, at most kSpareChunks chunks stay mapped.
  EXPECT_LE(writer->MappedBytes(), RecordWriter::kSpareChunks * kChunk);
}

TEST_F(RecordWriterTest, NoCallerWaitsForAStalledDisk) {
  const auto stream = writer->Open("data//held.dat", 8);
  Stall(stream, Records(0, 1));
  // Each would hang here (and the test time out) if it waited for the writer's file operation.
  const auto next = writer->Open("data//next.dat", 8);
  EXPECT_TRUE(Hand(stream, Records(1, 100)).taken);
  EXPECT_TRUE(Hand(next, Records(0, 100)).taken);
  // Close returns false here while the stream's bytes still wait.
  EXPECT_FALSE(writer->Close(stream));
  // The closed stream is still listed, since its bytes are not yet written.
  EXPECT_EQ(writer->Snapshot().size(), 2u);
  // 100 records of 8 bytes.
  EXPECT_EQ(writer->Status(next)->bytes_queued, 800u);
  disk.Release();
  writer->Flush();
  // Closing lost none of the 101 records taken.
  EXPECT_EQ(disk.File("data//held.dat"), Records(0, 101));
}

TEST_F(RecordWriterTest, StopWhileFullWritesAndSyncsEverythingTaken) {
  Make(2 * kChunk);
  const auto stream = writer->Open("data//stop.dat", 8);
  Stall(stream, Records(0, 1));
  std::size_t taken = 1;
  // Hand-overs of 1000 records go on until one is refused. `taken` counts the Stall record plus
  // each accepted batch.
  for (std::uint32_t time = 1; Hand(stream, Records(time, 1000)).taken; time += 1000) taken += 1000;
  // Stop has to wait for the held disk, so it runs on its own thread while this one releases the
  // disk.
  std::thread stopping([&] { writer->Stop(); });
  disk.Release();
  stopping.join();
  EXPECT_EQ(disk.File("data//stop.dat"), Records(0, taken));
  // Everything taken was synced, 8 bytes per record.
  EXPECT_EQ(disk.Synced("data//stop.dat"), taken * 8);
  EXPECT_TRUE(writer->Snapshot().empty());
  // No line starting with the file's name was logged, so nothing taken is reported lost.
  EXPECT_EQ(log.CountPrefix("Recording file data//stop.dat"), 0);
}

TEST_F(RecordWriterTest, StopCountsWhatAFailingFileNeverGot) {
  const auto stream = writer->Open("data//bad.dat", 8);
  // A count this large makes every append in the test fail.
  disk.Fail("data//bad.dat", 1000000, AppendOutcome::kWriteFailed, ENOSPC);
  ASSERT_TRUE(Hand(stream, Records(0, 30)).taken);
  writer->Flush();
  writer->Flush();
  EXPECT_EQ(writer->Status(stream)->last_error, ENOSPC);
  // Two Flushes give one message, with 240 bytes held (30 records of 8).
  EXPECT_EQ(log.CountPrefix("Cannot write recording file data//bad.dat (No space left on device); "
                            "240 bytes of records held"),
            1);
  writer->Stop();
  // Stop gives up the held records and reports them once as records, not bytes.
  EXPECT_EQ(log.CountPrefix("Recording file data//bad.dat: 30 records could not be written and "
                            "are dropped"),
            1);
  EXPECT_TRUE(writer->Snapshot().empty());
}

TEST_F(RecordWriterTest, AFailureIsRetriedAndItsStreakEndsWithTheNextWrite) {
  const auto stream = writer->Open("data//later.dat", 8);
  // Two failures: the first two Flushes each meet one, and the third writes.
  disk.Fail("data//later.dat", 2, AppendOutcome::kOpenFailed, ENOENT);
  ASSERT_TRUE(Hand(stream, Records(0, 5)).taken);
  writer->Flush();
  ASSERT_TRUE(writer->Status(stream));
  EXPECT_EQ(writer->Status(stream)->last_error, ENOENT);
  const auto since = writer->Status(stream)->error_since;
  EXPECT_NE(since, std::chrono::system_clock::time_point{});
  writer->Flush();
  // A second failure in a row keeps the time the streak began.
  EXPECT_EQ(writer->Status(stream)->error_since, since) << "the same streak";
  writer->Flush();
  EXPECT_EQ(disk.File("data//later.dat"), Records(0, 5));
  EXPECT_EQ(writer->Status(stream)->last_error, 0);
  // One message for the whole streak.
  EXPECT_EQ(log.CountPrefix("Cannot open recording file data//later.dat"), 1);
}

// A recording into a file whose previous recording's bytes still wait: the old bytes come first.
TEST_F(RecordWriterTest, AFileGetsItsRecordingsInOrder) {
  const auto first = writer->Open("data//same.dat", 8);
  // The first recording's single open failure leaves its 3 records waiting after Close.
  disk.Fail("data//same.dat", 1, AppendOutcome::kOpenFailed, EACCES);
  ASSERT_TRUE(Hand(first, Records(0, 3)).taken);
  writer->Close(first);
  const auto second = writer->Open("data//same.dat", 8);
  ASSERT_TRUE(Hand(second, Records(0, 2)).taken);
  writer->Flush();
  writer->Flush();
  // The times repeat because these are two recordings. The first recording's bytes come first.
  EXPECT_EQ(disk.File("data//same.dat"), Records(0, 3) + Records(0, 2));
}

TEST_F(RecordWriterTest, AnEndedRecordingIsSyncedAndForgotten) {
  const auto stream = writer->Open("data//end.dat", 8);
  ASSERT_TRUE(Hand(stream, Records(0, 7)).taken);
  writer->Close(stream);
  EXPECT_FALSE(Hand(stream, Records(7, 1)).taken) << "an ended recording takes nothing more";
  writer->Flush();
  // 7 records of 8 bytes, synced before the recording is forgotten.
  EXPECT_EQ(disk.Synced("data//end.dat"), 56u);
  EXPECT_FALSE(writer->Status(stream));
}

TEST_F(RecordWriterTest, AnEndedRecordingThatCannotBeWrittenIsGivenUpAfterItsRetryTime) {
  // A retry time of 0 means an ended recording is given up at its first failed write.
  Make(RecordWriter::kDefaultMaxBytes, std::chrono::milliseconds(0));
  const auto stream = writer->Open("data//gone.dat", 8);
  disk.Fail("data//gone.dat", 1000000, AppendOutcome::kOpenFailed, ENOENT);
  ASSERT_TRUE(Hand(stream, Records(0, 4)).taken);
  writer->Close(stream);
  writer->Flush();
  // Given up at the first Flush: its status is gone and its 4 records are reported dropped.
  EXPECT_FALSE(writer->Status(stream));
  EXPECT_EQ(log.CountPrefix("Recording file data//gone.dat: 4 records could not be written and "
                            "are dropped"),
            1);
}

// The reader's side: a streak of dropped hand-overs is logged when it begins and when it ends,
// with the recording's name and the times that make the gap.
TEST_F(RecordWriterTest, ASensorLogsADropStreakWithItsRecordingsName) {
  Make(2 * kChunk);
  TimingPolicy timing;
  ChangeFlags changes;
  SensorState sensor(timing, changes, *writer);
  sensor.StartRecording("data//sensor.dat", 1, 0);
  const auto hand = [&](std::uint32_t first, std::size_t count) {
    // The bytes go into the sensor's buffer, and WriteOut hands them to the writer as a reader
    // would.
    SensorStateTestAccess::HoldBytes(sensor, Records(first, count));
    SensorStateTestAccess::WriteOut(sensor);
  };
  disk.Hold();
  hand(0, 1);
  ASSERT_TRUE(disk.WriterWaits());
  std::uint32_t time = 1;
  // This relies on the sensor's recording being the writer's only stream. The loop stops after the
  // first batch that is refused.
  for (; writer->Snapshot().at(0).records_dropped == 0; time += 1000) hand(time, 1000);
  // `time` has already moved past the refused batch, so its first time is time - 1000.
  const std::uint32_t first_dropped = time - 1000;
  // A second refused batch must not log a second beginning.
  hand(time, 1000);
  EXPECT_EQ(log.Count("Recording file data//sensor.dat: the writer holds all it may (the disk does "
                      "not keep up); records from time " +
                      std::to_string(first_dropped) + " on are dropped"),
            1);
  disk.Release();
  writer->Flush();
  // The first hand-over taken after the release ends the streak. The refused times are
  // first_dropped to time + 999: 2000 records.
  hand(time + 1000, 1);
  EXPECT_EQ(log.Count("Recording file data//sensor.dat: 2000 records dropped; times " +
                      std::to_string(first_dropped) + " to " + std::to_string(time + 999) +
                      " us are a gap in the file"),
            1);
  sensor.StopRecording();
  writer->Flush();
  const std::string file = disk.File("data//sensor.dat");
  // The file has the taken records only, with the gap left out.
  EXPECT_EQ(file, Records(0, first_dropped) + Records(time + 1000, 1));
}

}  // namespace
}  // namespace acqd::test
