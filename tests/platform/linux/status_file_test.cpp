#include "base/status_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace acqd {
namespace {

namespace fs = std::filesystem;
using test::ScopedWorkDir;

constexpr const char* kPath = "settings//CurData.txt";
constexpr const char* kText = "[\n    {\n        \"uin\": 1\n    }\n]";

ino_t InodeOf(const char* path) {
  struct stat info {};
  return lstat(path, &info) == 0 ? info.st_ino : 0;
}

bool OnlyTheFileInSettings(const ScopedWorkDir& dir) {
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "settings")) {
    (void)entry;
    ++entries;
  }
  return entries == 1;
}

TEST(StatusFileTest, ReplacesTheFileWholeThroughANewInode) {
  ScopedWorkDir dir;
  dir.WriteFile("settings/CurData.txt", "old text that is longer than the new one............");
  const ino_t before = InodeOf(kPath);
  ASSERT_TRUE(WriteStatusFile(kPath, kText));
  // A reader holding the old file keeps reading the old one: the new text is a new file, renamed
  // into place, never the old one cut and rewritten.
  EXPECT_NE(InodeOf(kPath), before);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), kText);
  EXPECT_TRUE(OnlyTheFileInSettings(dir)) << "temporary file left behind";
}

TEST(StatusFileTest, PlantedLinksAreReplacedNotFollowed) {
  struct Case {
    const char* name;
    const char* link;  // the link planted in settings/
  } cases[] = {
      {"the file itself", "CurData.txt"},
      {"its temporary file", nullptr},  // filled in below: depends on the process id
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    dir.WriteFile("victim", "precious");
    const std::string temp = StatusTempPath(kPath);
    const std::string link = c.link ? std::string("settings/") + c.link : temp;
    fs::create_symlink(dir.path() / "victim", dir.path() / link);
    ASSERT_TRUE(WriteStatusFile(kPath, kText));
    EXPECT_EQ(dir.ReadFile("victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "settings/CurData.txt"));
    EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), kText);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / temp)));
  }
}

TEST(StatusFileTest, NewFileHasTheUsualCreationMode) {
  ScopedWorkDir dir;
  const mode_t mask = umask(022);
  ASSERT_TRUE(WriteStatusFile(kPath, kText));
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat(kPath, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(StatusFileTest, MissingFolderFailsQuietlyAndLeavesNothing) {
  ScopedWorkDir dir(false);
  EXPECT_FALSE(WriteStatusFile(kPath, kText));
  EXPECT_FALSE(fs::exists(dir.path() / "settings"));
}

}  // namespace
}  // namespace acqd
