// The Windows platform's file work, run under wine: status files replaced in one step (Windows'
// rename refuses to replace), every byte written as given (no CR before LF), the link-refusing
// open with Windows' own ways out of a folder, and the instance lock that leaves the process id
// readable.
#include <windows.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_io.h"
#include "base/instance_lock.h"
#include "base/safe_open.h"
#include "base/status_file.h"
#include "protocol/record_file.h"
#include "test_support.h"

namespace acqd {
namespace {

namespace fs = std::filesystem;
using test::ScopedWorkDir;

constexpr const char* kPath = "settings//CurData.txt";
constexpr const char* kText = "[\n    {\n        \"uin\": 1\n    }\n]";

int EntriesIn(const fs::path& folder) {
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) entries += entry.exists() ? 1 : 0;
  return entries;
}

TEST(WindowsStatusFile, AnExistingFileIsReplacedWithExactlyTheBytesGiven) {
  ScopedWorkDir dir;
  dir.WriteFile("settings/CurData.txt", "old text that is longer than the new one............");
  ASSERT_EQ(WriteStatusFile(kPath, kText), 0);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), kText);  // LF line ends, no CR added
  ASSERT_EQ(WriteStatusFile(kPath, "[]"), 0);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), "[]");
  EXPECT_EQ(EntriesIn(dir.path() / "settings"), 1) << "temporary file left behind";
}

TEST(WindowsStatusFile, AReaderThatLocksTheOldFileDelaysTheReplaceUntilItLetsGo) {
  ScopedWorkDir dir;
  dir.WriteFile("settings/CurData.txt", "old");
  // A reader that opens without sharing delete access, as many Windows programs do.
  const HANDLE reader =
      ::CreateFileW((dir.path() / "settings" / "CurData.txt").c_str(), GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_NE(WriteStatusFile(kPath, kText), 0);
  ::CloseHandle(reader);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), "old");
  EXPECT_EQ(EntriesIn(dir.path() / "settings"), 1) << "temporary file left behind";
  ASSERT_EQ(WriteStatusFile(kPath, kText), 0);  // the next rewrite gets through
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), kText);
}

TEST(WindowsSafeOpen, WaysOutOfTheFolderAndDeviceNamesAreRefused) {
  ScopedWorkDir dir;
  fs::create_directory(dir.path() / "data" / "run1");
  struct Case {
    const char* path;
    int result;  // 0: opened
  } cases[] = {
      {"data//run1/a.dat", 0},
      {"data//run1\\b.dat", 0},
      {"data//..\\outside.dat", -EXDEV},
      {"data//run1\\..\\..\\outside.dat", -EXDEV},
      {"data//C:outside.dat", -EXDEV},
      {"data//a.dat:hidden", -EXDEV},
      {"data//CON", -EINVAL},
      {"data//nul.dat", -EINVAL},
      {"data//run1/com1", -EINVAL},
      {"data//LPT9.txt", -EINVAL},
      {"data//COM10.dat", 0},  // not a device name
      {"data//missing/a.dat", -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = SafeOpen(c.path, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (c.result == 0) {
      ASSERT_GE(fd, 0);
      ::_close(fd);
    } else {
      EXPECT_EQ(fd, c.result);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "outside.dat"));
}

TEST(WindowsSafeOpen, AnAppendWritesExactlyTheBytesGiven) {
  ScopedWorkDir dir;
  const std::string bytes(
      "a\nb\r\n\x1a"
      "c\n",
      7);  // LF, CR LF and the old end-of-file mark
  for (int round = 0; round < 2; ++round) {
    const int fd = SafeOpen("data//rec.dat", O_WRONLY | O_CREAT | O_APPEND, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    ::_close(fd);
  }
  EXPECT_EQ(dir.ReadFile("data/rec.dat"), bytes + bytes);
}

TEST(WindowsSafeOpen, ALinkBelowTheDataFolderIsRefused) {
  ScopedWorkDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  std::error_code error;
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "data" / "link", error);
  if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
  const DWORD attributes = ::GetFileAttributesW((dir.path() / "data" / "link").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "the file system does not show the link as a reparse point";
  }
  EXPECT_EQ(SafeOpen("data//link/a.dat", O_WRONLY | O_CREAT | O_APPEND, 0666), -ELOOP);
  EXPECT_EQ(CheckBeneath("data//link/a.dat"), -ELOOP);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "a.dat"));
}

TEST(WindowsSafeOpen, OnlyARegularFileIsReadOrAppendedTo) {
  ScopedWorkDir dir;
  fs::create_directories(dir.path() / "data" / "folder");
  dir.WriteFile("data/file.dat", "abc");
  std::string rest;
  const int folder = OpenFolderOf("data//file.dat", rest);
  ASSERT_GE(folder, 0);
  const int fd = OpenRegularBeneath(folder, "file.dat", O_RDWR | O_CREAT | O_APPEND, 0666);
  ASSERT_GE(fd, 0);
  ::_close(fd);
  EXPECT_EQ(OpenRegularBeneath(folder, "folder", O_RDONLY, 0), -kNotRegularFile);
  EXPECT_EQ(OpenRegularBeneath(folder, "folder", O_WRONLY | O_CREAT | O_APPEND, 0666),
            -kNotRegularFile);
  ::_close(folder);

  std::string text;
  EXPECT_EQ(ReadRegularFile("data/file.dat", text, 100), 0);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(ReadRegularFile("data/file.dat", text, 2), EFBIG);
  EXPECT_EQ(ReadRegularFile("data/folder", text, 100), kNotRegularFile);
  EXPECT_EQ(ReadRegularFile("NUL", text, 100), kNotRegularFile);  // a device
  EXPECT_EQ(AppendToRegularFile("data/file.dat", "de\n"), 0);
  EXPECT_EQ(dir.ReadFile("data/file.dat"), "abcde\n");
  EXPECT_NE(AppendToRegularFile("data/folder", "x"), 0);
  EXPECT_EQ(FileKindText("data/folder"), "not a regular file but a folder");
  EXPECT_EQ(OpenErrorText(kNotRegularFile), "refused: not a regular file");
  EXPECT_TRUE(fs::is_empty(dir.path() / "data" / "folder"));
}

TEST(WindowsSafeOpen, MissingFoldersAreMadeBeneathButNeverOutsideOrThroughAFile) {
  ScopedWorkDir dir;
  dir.WriteFile("data/plain", "");
  std::string rest;
  const int folder = OpenFolderOf("data//x", rest);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* relative;
    int result;
    const char* made;  // a folder that exists afterwards, or nullptr
  } cases[] = {
      {"run1/deep\\er/a.dat", 0, "data/run1/deep/er"},
      {"run1/deep/b.dat", 0, "data/run1/deep"},  // all there already
      {"a.dat", 0, nullptr},
      {"../outside/a.dat", -EXDEV, nullptr},
      {"\\rooted/a.dat", -EXDEV, nullptr},
      {"plain/sub/a.dat", -ENOTDIR, nullptr},
      {"CON/a.dat", -EINVAL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(MakeFoldersBeneath(folder, c.relative), c.result);
    if (c.made != nullptr) {
      EXPECT_TRUE(fs::is_directory(dir.path() / c.made));
    }
  }
  ::_close(folder);
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "plain" / "sub"));
}

TEST(WindowsRecordTail, ATornTailIsCutThroughTheOpenFile) {
  ScopedWorkDir dir;
  const std::string records("\x01\x00\x00\x00\x02\x00\x00\x00", 8);  // two 4-byte records
  dir.WriteFile("data/rec.dat", records + std::string("\x03\x00", 2));
  const TailRepair repair = RepairRecordingTail("data//rec.dat", 4);
  EXPECT_EQ(repair.error, 0);
  EXPECT_EQ(repair.removed, 2u);
  EXPECT_EQ(repair.kept, 8u);
  EXPECT_EQ(dir.ReadFile("data/rec.dat"), records);
  const int fd = SafeOpen("data//rec.dat", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  FileFacts facts;
  EXPECT_EQ(FactsOf(fd, facts), 0);
  EXPECT_TRUE(facts.regular);
  EXPECT_EQ(facts.size, 8u);
  std::uint8_t past_end[4];
  EXPECT_EQ(ReadExactlyAt(fd, 6, past_end), -EIO);
  ::_close(fd);
}

TEST(WindowsInstanceLock, ASecondTakerIsRefusedAndCanStillReadWhoHoldsIt) {
  ScopedWorkDir dir;
  const int pid = ::_getpid();
  InstanceLockResult first = AcquireInstanceLock(dir.path().string());
  ASSERT_TRUE(first.lock) << first.error;
  // The lock covers a byte far past the text: the process id stays readable.
  EXPECT_EQ(dir.ReadFile(kInstanceLockName), std::to_string(pid) + "\n");
  EXPECT_EQ(InstanceLockHolder(dir.path().string()), pid);

  // Byte-range locks conflict between handles of one process: this stands for a second acqd.
  const InstanceLockResult second = AcquireInstanceLock(dir.path().string());
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder, pid);
  EXPECT_NE(second.error.find("locked by process " + std::to_string(pid)), std::string::npos)
      << second.error;

  first.lock.reset();
  EXPECT_EQ(InstanceLockHolder(dir.path().string()), std::nullopt);
  EXPECT_TRUE(AcquireInstanceLock(dir.path().string()).lock);
}

TEST(WindowsInstanceLock, AFileLeftWithoutALockHoldsNothing) {
  ScopedWorkDir dir;
  EXPECT_EQ(InstanceLockHolder(dir.path().string()), std::nullopt);  // no file at all
  dir.WriteFile(kInstanceLockName, "999999\n");
  EXPECT_EQ(InstanceLockHolder(dir.path().string()), std::nullopt);
  const InstanceLockResult taken = AcquireInstanceLock(dir.path().string());
  ASSERT_TRUE(taken.lock) << taken.error;
  EXPECT_EQ(dir.ReadFile(kInstanceLockName), std::to_string(::_getpid()) + "\n");
}

}  // namespace
}  // namespace acqd
