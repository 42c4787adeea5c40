// acqd-dump on a file the whole daemon wrote while its shared grid changed: a second sensor
// started on a data type of another period changes the grid of the recording in progress.  The
// daemon names the change in its log, and acqd-dump reads the file as one recording.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTwoTypes = R"([{"type": 1, "subType": 1, "dataFormat": "int32"},)"
                                  R"( {"type": 1, "subType": 2, "dataFormat": "int32"}])";

TEST(DumpOfADaemonFile, AGridChangedMidRecordingIsReadAsOneRecording) {
  DaemonRun run;
  // Data type 1 at 100 samples/s (10 ms), data type 2 at 250 (4 ms): neither step a multiple of
  // the other.
  run.WriteSetting("measuringFrequency.txt", R"({"1": 100, "2": 250})");
  run.WriteSetting("Types.txt", kTwoTypes);
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=SLOW1,uin=3001,period=10000,samples=5", "--sensor",
                           "serial=FAST2,uin=3002,subtype=2,period=4000,samples=5"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "SLOW1", 3001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "FAST2", 3002)) << run.Report();

  ASSERT_TRUE(run.Request("{" + StartEntry("3001", "slow", "int32", 1) + "}"));
  ASSERT_TRUE(Eventually([&] { return run.CurValue(3001).value_or(-20000) >= -10000 + 30; }))
      << run.Report();
  ASSERT_TRUE(run.Request("{" + StartEntry("3002", "fast", "int32", 2) + "}"));
  const double slow_at_change = run.CurValue(3001).value_or(-20000);
  ASSERT_TRUE(Eventually([&] {
    return run.CurValue(3001).value_or(-20000) >= slow_at_change + 30;
  })) << run.Report();
  const std::size_t stops = sim.log.Count("stop,SLOW1");
  ASSERT_TRUE(run.Apply("{" + StopEntry("3001") + ", " + StopEntry("3002") + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("stop,SLOW1") > stops; })) << run.Report();
  const std::string log = run.DayLog();
  EXPECT_NE(log.find("Recording file data//slow.dat: the grid step changes from 10000 us to "
                     "4000 us at its time "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("fast.dat: the grid step changes"), std::string::npos) << log;

  test::ChildProcess dump(test::BuiltProgram("acqd-dump"),
                          {"--summary", run.DataFile("slow").string()}, run.dir());
  ASSERT_EQ(dump.WaitForExit(30s), std::optional<int>(0)) << dump.Stderr();
  const std::string summary = dump.Stdout();
  EXPECT_EQ(dump.Stderr(), "");
  EXPECT_NE(summary.find("records: "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" of 8 bytes (1 value per sample)\nrecordings: 1\n"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("grid step 10000 us, grid changes 1 (last to 4000 us from "),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace acqd::e2e
