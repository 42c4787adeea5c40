// settings/acqdStatus.json: rewritten only when its text changes, and tried again after a write
// that failed.
#include "daemon/status_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/context.h"
#include "files/daemon_status.h"
#include "test_support.h"

namespace acqd {
namespace {

using test::ScopedWorkDir;

TEST(StatusReportTest, AFailedWriteIsTriedAgainAndAWrittenTextIsNotRewritten) {
  ScopedWorkDir dir;
  DaemonContext context;
  // A folder in the file's place: every replace fails.
  std::filesystem::create_directory(dir.path() / kDaemonStatusPath);
  PublishDaemonStatus(context);
  EXPECT_EQ(context.status.last_written, "") << "a failed write counts as written";

  // The folder goes: the same text reaches the file in the next cycle.
  std::filesystem::remove(dir.path() / kDaemonStatusPath);
  PublishDaemonStatus(context);
  const std::string written = dir.ReadFile(kDaemonStatusPath);
  ASSERT_NE(written, "");
  EXPECT_EQ(context.status.last_written, written);

  // An unchanged text is not written again.
  std::filesystem::remove(dir.path() / kDaemonStatusPath);
  PublishDaemonStatus(context);
  EXPECT_FALSE(dir.Exists(kDaemonStatusPath));
}

}  // namespace
}  // namespace acqd
