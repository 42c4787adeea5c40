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

#include "base/instance_lock.h"
#include "base/safe_open.h"
#include "base/status_file.h"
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
  ASSERT_TRUE(WriteStatusFile(kPath, kText));
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), kText);  // LF line ends, no CR added
  ASSERT_TRUE(WriteStatusFile(kPath, "[]"));
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), "[]");
  EXPECT_EQ(EntriesIn(dir.path() / "settings"), 1) << "temporary file left behind";
}

TEST(WindowsStatusFile, AReaderThatLocksTheOldFileDelaysTheReplaceUntilItLetsGo) {
  ScopedWorkDir dir;
  dir.WriteFile("settings/CurData.txt", "old");
  // A reader that opens without sharing delete access, as many Windows programs do.
  const HANDLE reader = ::CreateFileW((dir.path() / "settings" / "CurData.txt").c_str(),
                                      GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteStatusFile(kPath, kText));
  ::CloseHandle(reader);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), "old");
  EXPECT_EQ(EntriesIn(dir.path() / "settings"), 1) << "temporary file left behind";
  ASSERT_TRUE(WriteStatusFile(kPath, kText));  // the next rewrite gets through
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
  const std::string bytes("a\nb\r\n\x1a" "c\n", 7);  // LF, CR LF and the old end-of-file mark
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
