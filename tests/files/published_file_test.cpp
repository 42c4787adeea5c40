// A status file kept up to date through failing writes: retried every cycle, logged once per
// streak of failures.
#include "files/published_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace acqd {
namespace {

constexpr const char* kPath = "settings//CurData.txt";

// StatusFile over a writer that fails as a table says: what reaches the file, and what is logged.
TEST(StatusFileTest, AFailedWriteIsRetriedEveryCycleAndLoggedOncePerStreak) {
  struct Step {
    const char* action;  // "publish <text>" or "retry"
    int result;          // what the writer answers, if it is called
    bool called;         // whether the writer is called
    bool pending;        // afterwards
  };
  const Step steps[] = {
      {"publish a", 0, true, false}, {"retry", 0, false, false}, {"publish b", ENOSPC, true, true},
      {"retry", ENOSPC, true, true}, {"retry", EIO, true, true}, {"publish c", ENOSPC, true, true},
      {"retry", 0, true, false},     {"retry", 0, false, false}, {"publish d", EROFS, true, true},
      {"retry", 0, true, false},
  };
  test::LogCapture capture;
  StatusFile file(kPath);
  std::vector<std::string> written;  // texts the writer was given
  int answer = 0;
  file.SetWriter([&](const char* path, std::string_view text) {
    EXPECT_STREQ(path, kPath);
    written.emplace_back(text);
    return answer;
  });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    const std::size_t calls = written.size();
    answer = step.result;
    const std::string action = step.action;
    if (action.starts_with("publish ")) {
      EXPECT_EQ(file.Publish(action.substr(8)), step.result == 0);
    } else {
      file.Retry();
    }
    EXPECT_EQ(written.size(), calls + (step.called ? 1 : 0));
    EXPECT_EQ(file.Pending(), step.pending);
  }
  // The retries write the newest text: "c" replaced "b" while the failures went on.
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "b", "b", "c", "c", "d", "d"}));
  const std::string path(kPath);
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                    "Cannot write status file " + path +
                                        " (No space left on device); it is tried again every cycle",
                                    "Status file " + path + " is written again",
                                    "Cannot write status file " + path +
                                        " (Read-only file system); it is tried again every cycle",
                                    "Status file " + path + " is written again",
                                }));
}

TEST(StatusFileTest, ForgetDropsTheKeptText) {
  test::LogCapture capture;
  StatusFile file(kPath);
  int calls = 0;
  file.SetWriter([&](const char*, std::string_view) { return ++calls == 1 ? ENOSPC : 0; });
  EXPECT_FALSE(file.Publish("a"));
  file.Forget();
  file.Retry();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(file.Pending());
}

}  // namespace
}  // namespace acqd
