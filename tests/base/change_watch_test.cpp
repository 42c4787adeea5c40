// The platform's change watch (base/change_watch.h), on Linux and under wine: a change ends a wait
// long before its cap, and a quiet folder's wait ends at the cap.
#include "base/change_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace acqd {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeWatch::Clock;
using test::ScopedWorkDir;

TEST(ChangeWatch, AChangeEndsTheWaitLongBeforeItsCapAndAQuietWaitEndsAtTheCap) {
  const ScopedWorkDir work;
  // Several folders, one of them missing.
  ChangeWatch watch({work.path().string(), (work.path() / "settings").string(),
                     (work.path() / "missing").string()});
  const auto start = Clock::now();
  // The file lands before the wait starts (a change noticed already) or during it.
  std::thread writer([&] { work.WriteFile("settings/news.txt", "x"); });
  const ChangeWatch::Woken woken = watch.Wait(start + 30s, 30000ms);
  writer.join();
  EXPECT_EQ(woken, ChangeWatch::Woken::kChange);
  EXPECT_LT(Clock::now() - start, 10s);
  // Drain what the write may still report (Linux: the close after the write).
  while (watch.Wait(Clock::now() + 200ms, 200ms) == ChangeWatch::Woken::kChange) {
  }

  // Quiet: the cap ends the wait, and a past deadline ends it at once.
  const auto quiet = Clock::now();
  EXPECT_EQ(watch.Wait(quiet + 30s, 50ms), ChangeWatch::Woken::kTimeout);
  EXPECT_GE(Clock::now() - quiet, 40ms);
  EXPECT_EQ(watch.Wait(Clock::now() - 1ms, 30000ms), ChangeWatch::Woken::kTimeout);
}

}  // namespace
}  // namespace acqd
