// The Linux change watch that stop requests wake: a stop signal sent at any moment, before the
// wait or during it, ends the wait (the signal is blocked while the stop flag is looked at and
// unblocked only inside the wait), so acqd-ctl watch never sleeps through Ctrl-C.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/change_watch.h"
#include "base/process_wide.h"
#include "base/stop_requests.h"
#include "test_support.h"

namespace acqd {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeWatch::Clock;

TEST(ChangeWatchStop, AStopSignalEndsTheWaitWhenEverItArrives) {
  ASSERT_TRUE(InstallStopRequestHandlers());
  const test::ScopedWorkDir work;
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(stop);
    ClearStopRequest();
    ChangeWatch watch({work.path().string()}, ChangeWatch::StopWakes::kYes);
    ChangeWatch deaf({work.path().string()});
    const pthread_t waiter = pthread_self();
    const auto start = Clock::now();
    std::thread sender([&] { pthread_kill(waiter, stop); });
    EXPECT_EQ(watch.Wait(start + 30s, 30000ms), ChangeWatch::Woken::kStop);
    sender.join();
    EXPECT_LT(Clock::now() - start, 10s);
    // A watch made without the stop wake ignores it: it runs to its cap.
    EXPECT_EQ(deaf.Wait(Clock::now() + 30s, 20ms), ChangeWatch::Woken::kTimeout);
  }
  ClearStopRequest();
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) signal(stop, SIG_DFL);
}

}  // namespace
}  // namespace acqd
