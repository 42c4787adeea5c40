// Starting, stopping and reading a sensor's recording (the main thread's side), and the writing of
// buffered records to the recording file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/safe_open.h"
#include "protocol/data_format.h"
#include "protocol/record_file.h"
#include "protocol_test_support.h"
#include "sensor_state_access.h"
#include "dev_access.h"

namespace acqd::test {
namespace {

// Puts `bytes` into the record buffer as if records had been made.
void Buffer(Dev& dev, const std::string& bytes) {
  // The bytes go straight into the sensor's buffer, without any record being made.
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(dev), bytes);
}

// Byte i is seed + 7i cut to a char, so a byte out of place or written twice shows. For example,
// Pattern(3, 'a') is "aho".
std::string Pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

using RecordingTest = ProtocolTest;

TEST_F(RecordingTest, StartSetsUpTheRecordingAndItsLayout) {
  struct Case {
    std::int32_t format;
    // Formats 1 and 2 give one value, 5 gives three, and the others end at two.
    std::int32_t values;  // ValuesPerSample afterwards, starting from 2
  };
  for (const Case c :
       {Case{0, 2}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{5, 3}, Case{9, 2}}) {
    SCOPED_TRACE(c.format);
    // Non-default values are set before each start, so that its resets show.
    SensorStateTestAccess::SetValuesPerSample(DevTestAccess::Sensor(*dev), 2);
    SensorStateTestAccess::SetRecClock(DevTestAccess::Sensor(*dev), 777);
    SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(*dev), 0, 5);
    SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(*dev), 1, 6);
    dev->StartRecording("data//rec.dat", c.format, 2500);
    EXPECT_TRUE(dev->ReadSensor().Recording);
    EXPECT_EQ(dev->ReadSensor().RecFileName, "data//rec.dat");
    EXPECT_EQ(dev->ReadSensor().Format, c.format);
    EXPECT_EQ(dev->ReadSensor().ValuesPerSample, c.values);
    EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
    EXPECT_EQ(dev->ReadSensor().RecClock, 0u);
    EXPECT_EQ(dev->ReadSensor().CurValues[0], 0.0f);
    EXPECT_EQ(dev->ReadSensor().CurValues[1], 6.0f);  // only the first value starts over
    // The grid step given to StartRecording becomes the minimum period.
    EXPECT_EQ(context.timing.minPeriod, 2500u);
  }
}

TEST_F(RecordingTest, StartWithGridStepZeroLeavesMinPeriod) {
  context.timing.minPeriod = 1000;
  // A grid step of 0 leaves the period as it was.
  dev->StartRecording("data//rec.dat", kFormatInt16, 0);
  EXPECT_EQ(context.timing.minPeriod, 1000u);
}

TEST_F(RecordingTest, StartAppendsStillBufferedRecordsToThePreviousFile) {
  dev->StartRecording("data//first.dat", kFormatInt16, 1000);
  const std::string held = Pattern(48, 'a');
  Buffer(*dev, held);
  // The second start hands over the first recording's buffered 48 bytes, which go to the first
  // file.
  dev->StartRecording("data//second.dat", kFormatInt16, 1000);
  EXPECT_EQ(File("data//first.dat"), held);
  // Nothing was buffered for the second recording, so its file is not made.
  EXPECT_FALSE(dir.Exists("data/second.dat"));
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
}

TEST_F(RecordingTest, StopAppendsStillBufferedRecordsAndClearsRecording) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  const std::string old = Pattern(16, 'o');  // whole records: nothing for a repair to cut
  // The file already has content before the stop, to show that the stop appends to it.
  dir.WriteFile("data/rec.dat", old);
  const std::string held = Pattern(50, 'k');
  Buffer(*dev, held);
  dev->StopRecording();
  EXPECT_FALSE(dev->ReadSensor().Recording);
  EXPECT_EQ(File(), old + held);  // appended, never truncated
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
}

// With no buffered bytes, the stop creates no file.
TEST_F(RecordingTest, StopWithNothingBufferedTouchesNoFile) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  dev->StopRecording();
  EXPECT_FALSE(dev->ReadSensor().Recording);
  EXPECT_FALSE(dir.Exists("data/rec.dat"));
}

TEST_F(RecordingTest, RecordsWaitForAFileThatCannotBeOpenedYet) {
  // Without the data folder the open fails with ENOENT.
  std::filesystem::remove_all(dir.path() / "data");
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  const std::string held = Pattern(40, 'q');
  Buffer(*dev, held);
  dev->StopRecording();
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u) << "handed over, never dropped by the reader";
  // After two Flushes the bytes are still held and one message is logged.
  context.writer.Flush();
  context.writer.Flush();
  ASSERT_EQ(context.writer.Snapshot().size(), 1u);
  EXPECT_EQ(context.writer.Snapshot()[0].bytes_queued, 40u);
  EXPECT_EQ(context.writer.Snapshot()[0].last_error, ENOENT);
  // One message for the whole streak, naming the file and the reason.
  EXPECT_EQ(log.CountPrefix("Cannot open recording file data//rec.dat (No such file or directory)"),
            1);

  std::filesystem::create_directory(dir.path() / "data");
  // With the folder back, the held 40 bytes reach the file.
  EXPECT_EQ(File(), held);
  EXPECT_TRUE(context.writer.Snapshot().empty()) << "an ended recording is forgotten once written";
}

TEST_F(RecordingTest, LinksPlantedBelowTheDataFolderAreNeverWrittenThrough) {
  namespace fs = std::filesystem;
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  dir.WriteFile("outside/victim", "keep");
  // Planted after the recording started, so only the open itself can refuse them.
  struct Case {
    const char* name;   // the recording path
    const char* plant;  // the link in data/
    const char* target;
  } cases[] = {
      {"data//sym.dat", "sym.dat", "outside/victim"},
      {"data//dl/y.dat", "dl", "outside"},
      {"data//dangling.dat", "dangling.dat", "outside/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so each count is this case's message alone.
    log.Clear();
    dev->StartRecording(c.name, kFormatInt16, 1000);
    // The three plants are a link to a file, a linked folder inside the path, and a dangling link
    // that an open could create through.
    fs::create_symlink(dir.path() / c.target, dir.path() / "data" / c.plant);
    Buffer(*dev, Pattern(16, 'a'));
    dev->StopRecording();
    context.writer.Flush();
    // Earlier cases' recordings stay queued, since they never write, so this case's recording is
    // the last one listed.
    ASSERT_FALSE(context.writer.Snapshot().empty());
    EXPECT_EQ(context.writer.Snapshot().back().bytes_queued, 16u) << "held, not written elsewhere";
    EXPECT_EQ(log.CountPrefix(std::string("Cannot open recording file ") + c.name +
                              " (refused: a part of its path is a symbolic link)"),
              1);
  }
  // No target outside the data folder was written or created.
  EXPECT_EQ(dir.ReadFile("outside/victim"), "keep");
  EXPECT_FALSE(fs::exists(outside / "y.dat"));
  EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST_F(RecordingTest, ALinkedDataFolderIsTheOperatorsChoiceAndIsFollowed) {
  namespace fs = std::filesystem;
  fs::remove_all(dir.path() / "data");
  fs::create_directory(dir.path() / "real-data");
  // The data folder itself is a link. Only links below it are refused.
  fs::create_directory_symlink(dir.path() / "real-data", dir.path() / "data");
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  const std::string held = Pattern(16, 'b');
  Buffer(*dev, held);
  dev->StopRecording();
  EXPECT_EQ(File("real-data/rec.dat"), held);
}

TEST_F(RecordingTest, WhatAnEndedRecordingNeverWritesIsCountedWhenTheWriterStops) {
  std::filesystem::remove_all(dir.path() / "data");
  dev->StartRecording("data//old.dat", kFormatInt16, 1000);
  // With no data folder, these three records cannot be written.
  Buffer(*dev, Pattern(24, 'z'));  // three records of 8 bytes
  dev->StartRecording("data//new.dat", kFormatInt16, 1000);
  // Starting the new recording hands the old one's bytes to the writer.
  EXPECT_EQ(dev->ReadSensor().RecFill, 0u);
  // Stop gives up the old recording and counts its records.
  context.writer.Stop();
  EXPECT_EQ(log.CountPrefix("Recording file data//old.dat: 3 records could not be written and "
                            "are dropped"),
            1);
}

TEST_F(RecordingTest, AShortWriteKeepsExactlyTheUnwrittenBytes) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  const std::string held = Pattern(160, 'c');
  Buffer(*dev, held);

  // Let the file grow to 100 bytes only: the write stops short there, then fails.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // No ASSERT stands between the lowering and the restoring of the limit, so the test cannot end
  // with the limit still in place.
  dev->StopRecording();
  context.writer.Flush();
  context.writer.Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(dir.ReadFile("data//rec.dat"), held.substr(0, 100));
  ASSERT_EQ(context.writer.Snapshot().size(), 1u);
  // 160 bytes held, 100 written: exactly the 60 not written are kept.
  EXPECT_EQ(context.writer.Snapshot()[0].bytes_queued, 60u);
  EXPECT_EQ(context.writer.Snapshot()[0].last_error, EFBIG);
  EXPECT_EQ(log.CountPrefix("Cannot write recording file data//rec.dat (File too large)"), 1);

  // With the limit restored, the last 60 bytes follow the first 100.
  EXPECT_EQ(File(), held);  // the rest, and not a byte twice
}

// While it lives, no file may grow at all: every write fails with EFBIG.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

TEST_F(RecordingTest, AFailedWriteIsDetectedAndLoggedOncePerStreak) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  {
    // The limit is the process's, the writer's thread included, and in place before the stop
    // hurries the writer on.
    NoFileGrowth full;
    Buffer(*dev, Pattern(16, 'f'));
    dev->StopRecording();
    context.writer.Flush();
    context.writer.Flush();
    ASSERT_EQ(context.writer.Snapshot().size(), 1u);
    // The 16 bytes stay queued, not lost.
    EXPECT_EQ(context.writer.Snapshot()[0].bytes_queued, 16u);
  }
  // Two failing Flushes, one message.
  EXPECT_EQ(log.CountPrefix("Cannot write recording file data//rec.dat (File too large)"), 1);
}

TEST_F(RecordingTest, DestroyingTheDevLogsHowManyRecordsCouldNotBeWritten) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  Buffer(*dev, Pattern(24, 'f'));  // three records of 8 bytes
  {
    NoFileGrowth full;
    // Destroying the dev hands its 24 buffered bytes to the writer while no write can succeed. The
    // Stop inside the same scope then gives them up.
    dev.reset();
    context.writer.Stop();
  }
  EXPECT_EQ(log.CountPrefix(
                "Recording file data//rec.dat: 3 records could not be written and are dropped"),
            1);
}

TEST_F(RecordingTest, DestroyingTheDevWritesWhatIsBuffered) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  const std::string held = Pattern(32, 'd');
  Buffer(*dev, held);
  // Destroying the dev hands over its buffered bytes, which reach the file.
  dev.reset();
  EXPECT_EQ(File(), held);
}

// The data folder is held between appends, so that an append costs open+write+close.
TEST_F(RecordingTest, TheHeldDataFolderIsLetGoOnAFailedOpen) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "data" / "run");
  RecordFile file;
  // RecordFile is used directly here, without the writer.
  file.SetPath("data//run/a.dat");
  const auto append = [&](const std::string& bytes) {
    return file.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };
  ASSERT_EQ(append("one").status, AppendOutcome::kDone);

  // The folder held since the first append moves with the rename, and a new "data" takes its name.
  fs::rename(dir.path() / "data", dir.path() / "moved");
  fs::create_directories(dir.path() / "data" / "run");
  EXPECT_EQ(append("two").written, 3u);
  // The second append went through the held folder, not through the new one.
  EXPECT_EQ(dir.ReadFile("moved/run/a.dat"), "onetwo") << "the held folder, wherever it went";

  fs::remove_all(dir.path() / "moved" / "run");
  // A file where the sub-folder was makes the next open fail.
  dir.WriteFile("moved/run", "a file where the sub-folder was");
  const AppendOutcome failed = append("three");
  EXPECT_EQ(failed.status, AppendOutcome::kOpenFailed);
  EXPECT_EQ(failed.error, ENOTDIR);
  // After the failure the folder is opened anew by name, so this append lands in the new data
  // folder as a fresh file.
  EXPECT_EQ(append("three").status, AppendOutcome::kDone);
  EXPECT_EQ(dir.ReadFile("data/run/a.dat"), "three") << "the folder now named data";
}

TEST_F(RecordingTest, ANewPathOrAStopOpensTheDataFolderAnew) {
  namespace fs = std::filesystem;
  // Each recording, stopped before or not, opens the folder anew.
  const std::function<void(Dev&)> ways[] = {
      [](Dev& d) {
        d.StopRecording();
        d.StartRecording("data//rec.dat", kFormatInt16, 1000);
      },
      [](Dev& d) { d.StartRecording("data//rec.dat", kFormatInt16, 1000); },
  };
  // In each way, the first recording is written and stopped. Then its folder is renamed and a new
  // one made, and the second recording's bytes must go to the new folder.
  for (const auto& let_go : ways) {
    fs::remove_all(dir.path() / "data");
    fs::remove_all(dir.path() / "moved");
    fs::create_directory(dir.path() / "data");
    dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
    Buffer(*dev, "first");
    dev->StopRecording();
    EXPECT_EQ(File("data/rec.dat"), "first");
    fs::rename(dir.path() / "data", dir.path() / "moved");
    fs::create_directory(dir.path() / "data");
    let_go(*dev);
    Buffer(*dev, "second");
    dev->StopRecording();
    EXPECT_EQ(File("data/rec.dat"), "second");
    EXPECT_EQ(dir.ReadFile("moved/rec.dat"), "first");
  }
}

TEST_F(RecordingTest, ALinkPlantedBelowTheHeldFolderIsRefused) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "data" / "run");
  fs::create_directory(dir.path() / "outside");
  dev->StartRecording("data//run/a.dat", kFormatInt16, 1000);
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), "ok");
  // A flush that stays in the recording (a stop would let the folder go).
  ASSERT_TRUE(SensorStateTestAccess::WriteOut(DevTestAccess::Sensor(*dev)));
  context.writer.Flush();
  fs::rename(dir.path() / "data" / "run", dir.path() / "data" / "real");
  // The held folder is still "data". Only its "run" entry is replaced by a link to a folder
  // outside.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "data" / "run");
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), "no");
  ASSERT_TRUE(SensorStateTestAccess::WriteOut(DevTestAccess::Sensor(*dev)));
  context.writer.Flush();
  EXPECT_EQ(log.CountPrefix("Cannot open recording file data//run/a.dat (refused: a part of its "
                            "path is a symbolic link)"),
            1);
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "a.dat"));
  // Only the first bytes were written; "no" went nowhere.
  EXPECT_EQ(dir.ReadFile("data/real/a.dat"), "ok");
}

TEST_F(RecordingTest, NoDescriptorIsLeftBehind) {
  namespace fs = std::filesystem;
  // The iterator opens a descriptor of its own while listing, but it does so in both counts alike.
  // The difference is what RecordFile left open.
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_descriptors();
  {
    RecordFile file;
    // The paths cover two files, a missing folder whose open fails, and a repeat of the first
    // path.
    for (const char* path : {"data//a.dat", "data//b.dat", "data//missing/c.dat", "data//a.dat"}) {
      file.SetPath(path);
      file.Append(reinterpret_cast<const std::uint8_t*>("x"), 1);
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(RecordingTest, ReadSensorGivesTheStateAsOneCopy) {
  // `before` is a copy, so the changes below must not show in it.
  Dev::SensorSnapshot before = dev->ReadSensor();
  EXPECT_FALSE(before.BaudConfirmed);
  EXPECT_FALSE(before.Recording);
  EXPECT_EQ(before.UIN, 0u);

  DevTestAccess::SetBaudConfirmed(*dev, true);
  SensorStateTestAccess::SetFormatKnown(DevTestAccess::Sensor(*dev), true);
  // The largest 32-bit UIN and the largest 16-bit type, to show that the copy keeps full values.
  SensorStateTestAccess::SetUIN(DevTestAccess::Sensor(*dev), 4294967295u);
  SensorStateTestAccess::SetSensorType(DevTestAccess::Sensor(*dev), 65535);
  SensorStateTestAccess::SetSensorSubType(DevTestAccess::Sensor(*dev), 7);
  SensorStateTestAccess::SetSensorId(DevTestAccess::Sensor(*dev), 200);
  dev->StartRecording("data//rec.dat", kFormatInt32, 1000);
  SensorStateTestAccess::SetCurValues(DevTestAccess::Sensor(*dev), 0, 2.5f);
  const Dev::SensorSnapshot now = dev->ReadSensor();
  EXPECT_TRUE(now.BaudConfirmed);
  EXPECT_TRUE(now.FormatKnown);
  EXPECT_TRUE(now.Recording);
  EXPECT_EQ(now.UIN, 4294967295u);
  EXPECT_EQ(now.SensorType, 65535);
  EXPECT_EQ(now.SensorSubType, 7);
  EXPECT_EQ(now.SensorId, 200);
  // CurValue is the first of the sensor's current values.
  EXPECT_EQ(now.CurValue, 2.5f);
  ASSERT_TRUE(now.RecStatus);
  EXPECT_EQ(now.RecStatus->path, "data//rec.dat");
  EXPECT_TRUE(now.RecStatus->open);
  // A snapshot has writer counters only while recording.
  EXPECT_FALSE(before.RecStatus) << "no recording, no writer's counters";
}

TEST_F(RecordingTest, TheSnapshotCarriesTheWritersCounters) {
  // With the folder gone, the first write fails with ENOENT and the 24 bytes stay queued.
  std::filesystem::remove_all(dir.path() / "data");
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  Buffer(*dev, Pattern(24, 'w'));
  SensorStateTestAccess::WriteOut(DevTestAccess::Sensor(*dev));
  context.writer.Flush();
  const auto failing = dev->ReadSensor().RecStatus;
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->records_written, 0u);
  EXPECT_EQ(failing->bytes_queued, 24u);
  EXPECT_EQ(failing->last_error, ENOENT);

  std::filesystem::create_directory(dir.path() / "data");
  // With the folder back, one Flush writes the 3 records (24 bytes of 8-byte records).
  context.writer.Flush();
  const auto written = dev->ReadSensor().RecStatus;
  ASSERT_TRUE(written);
  EXPECT_EQ(written->records_written, 3u);
  EXPECT_EQ(written->last_error, 0);
  dev->StopRecording();
  // Stopping drops the counters from the snapshot.
  EXPECT_FALSE(dev->ReadSensor().RecStatus);
}

}  // namespace
}  // namespace acqd::test

namespace acqd {
namespace {

AppendOutcome AppendText(RecordFile& file, const std::string& bytes) {
  return file.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A FIFO or a folder at the recording's name is never written: the append fails at once (it
// does not wait for a reader of the FIFO) and says why.
TEST(RecordFileTest, OnlyARegularFileIsAppendedTo) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    // A FIFO open for writing without a reader fails with ENXIO under O_NONBLOCK, or blocks
    // without it. A reader makes it succeed, so only the file's type check can refuse it.
    bool fifo_reader;  // a reader holds the FIFO open, so that an open for writing succeeds
    int error;
  };
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); };
  const Case cases[] = {
      {"a FIFO without a reader", fifo, false, kNotRegularFile},
      {"a FIFO with a reader", fifo, true, kNotRegularFile},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedWorkDir dir;
    const fs::path at = dir.path() / "data" / "a.dat";
    c.plant(at);
    // Non-blocking, so the test does not wait for a writer to open the FIFO.
    const int reader = c.fifo_reader ? open(at.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    RecordFile file;
    file.SetPath("data//a.dat");
    const AppendOutcome outcome = AppendText(file, "records");
    EXPECT_EQ(outcome.status, AppendOutcome::kOpenFailed);
    EXPECT_EQ(outcome.error, c.error);
    if (reader >= 0) {
      char byte;
      // With no writer holding the FIFO open, read returns 0, so nothing was put into it.
      EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing reached the FIFO";
      close(reader);
    }
  }
  EXPECT_EQ(OpenErrorText(kNotRegularFile), "refused: not a regular file");
}

TEST(RecordFileTest, SubFoldersAreMadeWithTheUmasksModeAndNeverThroughALink) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const test::ScopedWorkDir&)> plant;  // in data/ before the append
    int error;                                              // 0: written
  };
  const Case cases[] = {
      {"nothing there yet", [](const test::ScopedWorkDir&) {}, 0},
      {"the first folder there already",
       [](const test::ScopedWorkDir& d) { fs::create_directory(d.path() / "data/run1"); }, 0},
      {"a link to a folder in the way",
       [](const test::ScopedWorkDir& d) {
         fs::create_directory(d.path() / "elsewhere");
         fs::create_directory_symlink(d.path() / "elsewhere", d.path() / "data/run1");
       },
       ELOOP},
      {"a dangling link in the way",
       [](const test::ScopedWorkDir& d) {
         fs::create_directory(d.path() / "data/run1");
         fs::create_symlink(d.path() / "nowhere", d.path() / "data/run1/deep");
       },
       ELOOP},
      {"a file in the way",
       [](const test::ScopedWorkDir& d) { d.WriteFile("data/run1", "not a folder"); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedWorkDir dir;
    c.plant(dir);
    // With umask 027, a folder made with mode 0777 gets 0750. The umask is restored right after
    // the append, before any assertion can end the case.
    const mode_t saved = umask(027);
    RecordFile file;
    file.SetPath("data//run1/deep/a.dat");
    const AppendOutcome outcome = AppendText(file, "records");
    umask(saved);
    // A refused path must not have made folders through the link it met.
    if (c.error != 0) {
      EXPECT_EQ(outcome.status, AppendOutcome::kOpenFailed);
      EXPECT_EQ(outcome.error, c.error);
      EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/deep")) << "made through the link";
      continue;
    }
    EXPECT_EQ(outcome.status, AppendOutcome::kDone);
    EXPECT_EQ(dir.ReadFile("data/run1/deep/a.dat"), "records");
    struct stat info {};
    ASSERT_EQ(stat((dir.path() / "data/run1/deep").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
  }
  EXPECT_EQ(OpenErrorText(ENOTDIR), "refused: a part of its path is not a folder");
  EXPECT_EQ(OpenErrorText(ELOOP), "refused: a part of its path is a symbolic link");
}

}  // namespace
}  // namespace acqd
