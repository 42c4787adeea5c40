// The repair of a recording file's tail that a crash left torn or zeroed: the decision over the
// file's bytes, the cut on a real file, and its place at the start of a recording.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "dev_access.h"
#include "protocol/data_format.h"
#include "protocol/record_file.h"
#include "protocol/record_tail.h"
#include "protocol_test_support.h"
#include "sensor_state_access.h"

namespace acqd::test {
namespace {

// A record of `size` bytes: the time, then values that are never all zero.
std::string RecordAt(std::uint32_t time, std::uint32_t size) {
  std::string record(size, '\0');
  std::memcpy(record.data(), &time, 4);
  for (std::uint32_t at = 4; at < size; ++at) record[at] = static_cast<char>(0x40 + at);
  return record;
}

// `count` records of `size` bytes at times 1, 2, ... (after `first` records).
std::string RecordRun(std::uint32_t count, std::uint32_t size, std::uint32_t first = 0) {
  std::string bytes;
  for (std::uint32_t i = 0; i < count; ++i) bytes += RecordAt(first + i + 1, size);
  return bytes;
}

std::string Zeros(std::size_t bytes) { return std::string(bytes, '\0'); }

// Reads the in-memory file; never past its end, as the contract promises.
ReadAt ReaderOf(const std::string& file) {
  return [&file](std::uint64_t offset, std::span<std::uint8_t> into) {
    EXPECT_LE(offset + into.size(), file.size());
    if (offset + into.size() > file.size()) return false;
    std::memcpy(into.data(), file.data() + offset, into.size());
    return true;
  };
}

TEST(RecordTailTest, KeepsTheWholeValidRecordsAndCutsWhatACrashLeft) {
  // 12-byte records do not divide a 4 KiB block: record 341 spans bytes 4092..4104.
  const std::string up_to_block = RecordRun(341, 12) + RecordAt(342, 12).substr(0, 4);
  struct Case {
    const char* name;
    std::string file;
    std::uint32_t record_size;
    std::uint64_t keep;
  } cases[] = {
      {"empty file", "", 8, 0},
      {"shorter than a record", "abcde", 8, 0},
      {"clean", RecordRun(3, 8), 8, 24},
      {"clean, 16-byte records", RecordRun(5, 16), 16, 80},
      {"torn", RecordRun(3, 8) + "xyzab", 8, 24},
      {"torn in a 12-byte record", RecordRun(4, 12) + RecordAt(5, 12).substr(0, 7), 12, 48},
      {"zero run", RecordRun(2, 8) + Zeros(3 * 8), 8, 16},
      {"zero run of two", RecordRun(2, 16) + Zeros(2 * 16), 16, 32},
      {"zero run, then torn", RecordRun(2, 8) + Zeros(2 * 8 + 3), 8, 16},
      {"only zeros", Zeros(5 * 8), 8, 0},
      {"single zero record at time 0, a real start", Zeros(8), 8, 8},
      {"a new recording's real start after older ones", RecordRun(3, 12) + Zeros(12), 12, 48},
      {"a real start, then torn", RecordRun(3, 8) + Zeros(8) + "ab", 8, 32},
      {"zeros from a block boundary inside a record", up_to_block + Zeros(8) + Zeros(5 * 12), 12,
       341 * 12},
      {"a record that only ends in zeros at a block boundary stays",
       up_to_block + RecordAt(0, 12).substr(4, 4) + Zeros(4) + Zeros(5 * 12), 12, 342 * 12},
      {"zeros from a sector boundary inside a record (1 KiB blocks)",
       RecordRun(42, 12) + RecordAt(43, 12).substr(0, 8) + Zeros(4) + Zeros(3 * 12), 12, 42 * 12},
      {"a record ending in zeros at a sector boundary, then a single zero record",
       RecordRun(42, 12) + RecordAt(43, 12).substr(0, 8) + Zeros(4) + Zeros(12), 12, 44 * 12},
      {"a zero run longer than one read", RecordRun(7, 16) + Zeros(10000 * 16), 16, 7 * 16},
      {"record size 0 cuts nothing", "abc", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValidLength valid = FindValidLength(c.file.size(), c.record_size, ReaderOf(c.file));
    EXPECT_FALSE(valid.read_failed);
    EXPECT_EQ(valid.length, c.keep);
  }
}

TEST(RecordTailTest, AFailedReadCutsNothing) {
  const std::string file = RecordRun(2, 8) + Zeros(16);
  const ValidLength valid =
      FindValidLength(file.size(), 8, [](std::uint64_t, std::span<std::uint8_t>) { return false; });
  EXPECT_TRUE(valid.read_failed);
  EXPECT_EQ(valid.length, file.size());
}

class RepairTest : public ::testing::Test {
 protected:
  ScopedWorkDir dir;
  LogCapture log;
};

TEST_F(RepairTest, CutsTheFileAndTouchesNothingInFrontOfTheCut) {
  const std::string kept = RecordRun(4, 12);
  dir.WriteFile("data/rec.dat", kept + Zeros(3 * 12) + "torn");
  const TailRepair repair = RepairRecordingTail("data//rec.dat", 12);
  EXPECT_EQ(repair.error, 0);
  EXPECT_EQ(repair.removed, 3u * 12 + 4);
  EXPECT_EQ(repair.kept, kept.size());
  EXPECT_EQ(dir.ReadFile("data/rec.dat"), kept);
}

TEST_F(RepairTest, AMissingOrCleanFileIsLeftAlone) {
  EXPECT_EQ(RepairRecordingTail("data//none.dat", 8).error, 0);
  EXPECT_FALSE(dir.Exists("data/none.dat"));
  dir.WriteFile("data/clean.dat", RecordRun(3, 8));
  const TailRepair repair = RepairRecordingTail("data//clean.dat", 8);
  EXPECT_EQ(repair.error, 0);
  EXPECT_EQ(repair.removed, 0u);
  EXPECT_EQ(dir.ReadFile("data/clean.dat"), RecordRun(3, 8));
}

TEST_F(RepairTest, ALinkBelowTheDataFolderIsNeverCutThrough) {
  dir.WriteFile("outside", RecordRun(1, 8) + "torn");
  std::filesystem::create_symlink(dir.path() / "outside", dir.path() / "data" / "sym.dat");
  EXPECT_EQ(RepairRecordingTail("data//sym.dat", 8).error, ELOOP);
  EXPECT_EQ(dir.ReadFile("outside"), RecordRun(1, 8) + "torn");
}

using RecordingRepairTest = ProtocolTest;

// A new recording into a file a crash left behind: the damage goes before the first record,
// the log names the file and the bytes, and the new records follow the old ones aligned.
TEST_F(RecordingRepairTest, ARecordingStartsBehindTheLastValidRecord) {
  struct Case {
    const char* name;
    std::string old_file;
    std::string kept;
    const char* logged;  // the log line's start, or "" when nothing is cut
  } cases[] = {
      {"torn", RecordRun(3, 8) + "tor", RecordRun(3, 8),
       "Recording file data//rec.dat: 3 bytes cut from its end"},
      {"zero run", RecordRun(3, 8) + Zeros(40), RecordRun(3, 8),
       "Recording file data//rec.dat: 40 bytes cut from its end"},
      {"clean", RecordRun(3, 8), RecordRun(3, 8), ""},
      {"a real start at time 0", RecordRun(3, 8) + Zeros(8), RecordRun(3, 8) + Zeros(8), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    dev = std::make_unique<Dev>(context.Link());  // a sensor that has not recorded there yet
    dir.WriteFile("data/rec.dat", c.old_file);
    dev->StartRecording("data//rec.dat", kFormatInt16, 1000);  // one value: 8-byte records
    const std::string fresh = RecordRun(2, 8, 100);
    SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), fresh);
    dev->StopRecording();
    EXPECT_EQ(File(), c.kept + fresh);
    EXPECT_EQ(log.CountPrefix("Recording file data//rec.dat: "), *c.logged ? 1 : 0);
    if (*c.logged) {
      EXPECT_EQ(log.CountPrefix(c.logged), 1);
    }
  }
}

// Only the first append of a recording repairs: what shows up at the file's end later within the
// recording is not a crash's mark, and the writer appends behind it.
TEST_F(RecordingRepairTest, OnlyTheFirstAppendOfARecordingRepairs) {
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), RecordRun(1, 8));
  ASSERT_TRUE(SensorStateTestAccess::WriteOut(DevTestAccess::Sensor(*dev)));
  ASSERT_EQ(File(), RecordRun(1, 8));
  dir.WriteFile("data/rec.dat", RecordRun(1, 8) + "torn");
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), RecordRun(1, 8, 100));
  dev->StopRecording();
  EXPECT_EQ(File(), RecordRun(1, 8) + "torn" + RecordRun(1, 8, 100));
}

// A file this sensor's previous recording has just written to has no crash's mark: another
// layout's records there stay whole.  A recording that never appended leaves its repair due.
TEST_F(RecordingRepairTest, TheSensorsOwnLastRecordingIsNoCrashMark) {
  dev->StartRecording("data//rec.dat", kFormat2i32, 1000);  // 12-byte records
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), RecordRun(3, 12));
  dev->StopRecording();
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);  // 8-byte records from here
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), RecordRun(1, 8, 10));
  dev->StopRecording();
  EXPECT_EQ(File(), RecordRun(3, 12) + RecordRun(1, 8, 10));

  dir.WriteFile("data/other.dat", RecordRun(2, 8) + "torn");
  dev->StartRecording("data//other.dat", kFormatInt16, 1000);
  dev->StopRecording();  // nothing recorded: the repair is still due
  dev->StartRecording("data//other.dat", kFormatInt16, 1000);
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), RecordRun(1, 8, 20));
  dev->StopRecording();
  EXPECT_EQ(File("data//other.dat"), RecordRun(2, 8) + RecordRun(1, 8, 20));
}

// A file that may only be appended to (the append-only attribute) cannot be cut: the records
// wait, as for a file that cannot be opened, and go in behind the cut once it can be made.
TEST_F(RecordingRepairTest, AFailedRepairHoldsTheRecordsAndTriesAgain) {
  dir.WriteFile("data/rec.dat", RecordRun(2, 8) + "torn");
  const std::string path = (dir.path() / "data" / "rec.dat").string();
  auto set_append_only = [&path](bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  if (!set_append_only(true)) GTEST_SKIP() << "no append-only attribute here (needs the right)";
  dev->StartRecording("data//rec.dat", kFormatInt16, 1000);
  SensorStateTestAccess::HoldBytes(DevTestAccess::Sensor(*dev), RecordRun(1, 8, 50));
  dev->StopRecording();
  EXPECT_EQ(File(), RecordRun(2, 8) + "torn") << "nothing appended behind a torn record";
  context.writer.Flush();
  ASSERT_EQ(context.writer.Snapshot().size(), 1u);
  EXPECT_EQ(context.writer.Snapshot()[0].bytes_queued, 8u);
  EXPECT_EQ(log.CountPrefix("Cannot open recording file data//rec.dat (Operation not permitted)"),
            1);
  ASSERT_TRUE(set_append_only(false));
  EXPECT_EQ(File(), RecordRun(2, 8) + RecordRun(1, 8, 50));
}

}  // namespace
}  // namespace acqd::test
