#include "base/safe_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"

namespace acqd {
namespace {

namespace fs = std::filesystem;
using test::ScopedWorkDir;

// A tree with a real sub-folder and links of every kind below data/.
class SafeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "data/sub");
    fs::create_directories(dir_.path() / "elsewhere");
    dir_.WriteFile("elsewhere/file", "outside");
    dir_.WriteFile("data/sub/inside", "inside");
    fs::create_symlink(dir_.path() / "elsewhere/file", dir_.path() / "data/file-link");
    fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "data/dir-link");
    fs::create_symlink("sub/inside", dir_.path() / "data/relative-link");
    fs::create_symlink(dir_.path() / "elsewhere/none", dir_.path() / "data/dangling");
    fs::create_directory_symlink("../sub", dir_.path() / "data/sub/up-link");
  }

  ScopedWorkDir dir_;
};

struct Case {
  const char* path;
  int error;  // 0: opens
};

const Case kCases[] = {
    {"data//sub/inside", 0},
    {"data//new-file", 0},
    {"data//sub//./new-file", 0},
    {"data//file-link", ELOOP},
    {"data//relative-link", ELOOP},
    {"data//dangling", ELOOP},
    {"data//dir-link/y", ELOOP},
    {"data//sub/up-link/inside", ELOOP},
    {"data//../elsewhere/file", EXDEV},
    {"data//sub/../../elsewhere/file", EXDEV},
    {"data//missing/y", ENOENT},
};

TEST_F(SafeOpenTest, OpensOnlyWithoutLinksBelowTheFolder) {
  using Opener = std::function<int(const std::string&)>;
  const Opener kernel = [](const std::string& path) {
    return SafeOpen(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  };
  const Opener walk = [](const std::string& path) {
    const int folder = open("data", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = OpenBeneathByWalk(folder, path.substr(6), O_WRONLY | O_CREAT | O_APPEND, 0644);
    close(folder);
    return fd;
  };
  for (const auto& [how, opener] : {std::pair{"SafeOpen", kernel}, std::pair{"walk", walk}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(how) + " " + c.path);
      const int fd = opener(c.path);
      if (c.error == 0) {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "+", 1), 1);
      } else {
        EXPECT_EQ(fd, -c.error);
      }
      if (fd >= 0) close(fd);
    }
    fs::remove(dir_.path() / "data/new-file");
  }
  // Nothing outside changed and nothing was created there.
  EXPECT_EQ(dir_.ReadFile("elsewhere/file"), "outside");
  EXPECT_EQ(dir_.ReadFile("data/sub/inside"), "inside++");
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere/none"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere/y"));
}

TEST_F(SafeOpenTest, CheckAheadRefusesExistingLinksAndAcceptsMissingParts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const int expected = c.error == ENOENT ? 0 : -c.error;
    EXPECT_EQ(CheckBeneath(c.path), expected);
  }
}

TEST_F(SafeOpenTest, TheFolderItselfMayBeALink) {
  fs::create_directory_symlink(dir_.path() / "data", dir_.path() / "linked");
  const int fd = SafeOpen("linked//sub/inside", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(CheckBeneath("linked//sub/inside"), 0);
}

}  // namespace
}  // namespace acqd
