#include "base/status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
  ASSERT_EQ(WriteStatusFile(kPath, kText), 0);
  // A reader holding the old file keeps reading the old one: the new text is a new file, renamed
  // into place, never the old one cut and rewritten.
  EXPECT_NE(InodeOf(kPath), before);
  EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), kText);
  EXPECT_TRUE(OnlyTheFileInSettings(dir)) << "temporary file left behind";
}

// The temporary name an earlier version took, and anyone could predict: ".<name>.<pid>.tmp".
std::string PredictableTemp() {
  return "settings/.CurData.txt." + std::to_string(getpid()) + ".tmp";
}

TEST(StatusFileTest, NothingPlantedInSettingsIsFollowedOrStopsTheUpdate) {
  struct Case {
    const char* name;
    const char* at;  // where it is planted below the work folder; empty: the predictable name
    bool folder;     // a folder, else a link to "victim"
  } cases[] = {
      {"a link in the file's place", "settings/CurData.txt", false},
      {"a link at the predictable temporary name", "", false},
      {"a folder at the predictable temporary name", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    dir.WriteFile("victim", "precious");
    const fs::path planted = dir.path() / (*c.at != '\0' ? std::string(c.at) : PredictableTemp());
    if (c.folder) {
      fs::create_directory(planted);
    } else {
      fs::create_symlink(dir.path() / "victim", planted);
    }
    // Every update, not only the first one, gets through.
    for (const char* text : {kText, "[]"}) {
      ASSERT_EQ(WriteStatusFile(kPath, text), 0);
      EXPECT_EQ(dir.ReadFile("settings/CurData.txt"), text);
    }
    EXPECT_EQ(dir.ReadFile("victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "settings/CurData.txt"));
    if (*c.at == '\0') {
      EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));  // left alone
    }
    std::size_t temporaries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "settings")) {
      temporaries += entry.path().filename().string().ends_with(".tmp");
    }
    EXPECT_EQ(temporaries, *c.at == '\0' ? 1u : 0u) << "temporary file left behind";
  }
}

TEST(StatusFileTest, AFailedRenameReportsWhyAndLeavesNoTemporaryFile) {
  ScopedWorkDir dir;
  fs::create_directory(dir.path() / "settings/CurData.txt");  // every rename fails
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WriteStatusFile(kPath, kText), EISDIR);
  EXPECT_TRUE(OnlyTheFileInSettings(dir)) << "temporary file left behind after a failed rename";
}

TEST(StatusFileTest, NewFileHasTheUsualCreationMode) {
  ScopedWorkDir dir;
  const mode_t mask = umask(022);
  ASSERT_EQ(WriteStatusFile(kPath, kText), 0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat(kPath, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(StatusFileTest, MissingFolderFailsQuietlyAndLeavesNothing) {
  ScopedWorkDir dir(false);
  EXPECT_EQ(WriteStatusFile(kPath, kText), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() / "settings"));
}

}  // namespace
}  // namespace acqd
