// The control plane as a whole daemon sees it: requests with faulty and foreign entries, links
// planted in data/ and settings/, the sensor list at an orderly stop, a quiet console.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

constexpr const char* kTypes =
    R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";
const std::vector<std::string> kTwoSensors = {"--sensor", "serial=ONE,uin=1001,type=1,subtype=1",
                                              "--sensor", "serial=TWO,uin=1002,type=1,subtype=1"};

TEST(DaemonControl, AFaultyEntryCostsOnlyItselfAndForeignUinsAreNamed) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kTypes);
  DaemonRun::Sim& sim = run.StartSim("sim", kTwoSensors);
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "TWO", 1002)) << run.Report();

  // A 2-character command for one sensor, a valid start for the other, a sensor nobody has.
  ASSERT_TRUE(run.Apply(R"({"1001": {"start": 1, "fileName": "bad", "command": "12"}, )" +
                        StartEntry("1002", "good", "int32", 1) + R"(, "555": {"start": 0}})"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,TWO,") == 1; })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return fs::exists(run.DataFile("good")); })) << run.Report();
  EXPECT_EQ(sim.log.Count("start,ONE,"), 0u);
  EXPECT_FALSE(fs::exists(run.DataFile("bad")));
  EXPECT_EQ(run.DayLogCount("Catch comfile"), 0u) << run.Report();
  EXPECT_EQ(run.DayLogCount("sensorSettings.txt: entry \"1001\" (uin 1001) failed: command text "
                            "shorter than 8 characters; the other entries are applied"),
            1u)
      << run.Report();
  EXPECT_EQ(run.DayLogCount("sensorSettings.txt: no attached sensor has the uin of entries "
                            "\"555\"; they are ignored"),
            1u)
      << run.Report();
}

TEST(DaemonControl, LinksPlantedInDataAndSettingsAreNeverWrittenThrough) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kTypes);
  const fs::path victim = run.dir() / "victim.txt";
  const fs::path elsewhere = run.dir() / "elsewhere";
  fs::create_directory(elsewhere);
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, run.dir() / "data" / "sym.dat");
  fs::create_directory_symlink(elsewhere, run.dir() / "data" / "dl");
  fs::create_symlink(victim, run.dir() / "settings" / "CurData.txt");
  fs::create_symlink(victim, run.dir() / "settings" / "sensorList.txt");

  DaemonRun::Sim& sim = run.StartSim("sim", kTwoSensors);
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "TWO", 1002)) << run.Report();
  ASSERT_TRUE(run.Apply("{" + StartEntry("1001", "sym", "int32", 1) + ", " +
                        StartEntry("1002", "dl/y", "int32", 1) + "}"))
      << run.Report();
  ASSERT_TRUE(run.Apply("{" + StartEntry("1001", "real", "int32", 1) + "}")) << run.Report();
  ASSERT_TRUE(Eventually([&] { return run.CurValue(1001).has_value(); })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return fs::file_size(run.DataFile("real")) > 0; }))
      << run.Report();

  for (const char* name : {"sym", "dl/y"}) {
    EXPECT_EQ(run.DayLogCount("sensorSettings.txt: entry \"" +
                              std::string(name == std::string("sym") ? "1001\" (uin 1001)"
                                                                     : "1002\" (uin 1002)") +
                              " refused \"fileName\" \"" + name +
                              "\": a part of its path is a symbolic link; skipped"),
              1u)
        << run.Report();
  }
  EXPECT_EQ(ReadText(victim), "precious");
  EXPECT_FALSE(fs::exists(elsewhere / "y.dat"));
  EXPECT_FALSE(fs::is_symlink(run.dir() / "settings" / "CurData.txt"));
  EXPECT_FALSE(fs::is_symlink(run.dir() / "settings" / "sensorList.txt"));
  // Nothing but the daemon's own files in settings/: no temporary file is left over.
  for (const auto& entry : fs::directory_iterator(run.dir() / "settings")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(DaemonControl, AnOrderlyStopRemovesTheSensorList) {
  DaemonRun run;
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=ONE,uin=1001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  run.daemon().Signal(SIGTERM);
  EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();
  EXPECT_FALSE(run.SensorListExists());
}

TEST(DaemonControl, QuietConsoleShowsProblemsAndStatusLinesWhileTheLogKeepsAll) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kTypes);
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=ONE,uin=1001,type=1,subtype=1"});
  run.StartDaemon({"--quiet"});
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  ASSERT_TRUE(run.Apply(R"({"1001": {"start": 2, "command": "12"}})")) << run.Report();

  const std::string console = run.daemon().Stdout();
  const std::string log = run.DayLog();
  // Level 2 ("Baudrate"), level 1 (traced replies) and level 4 (thread start) stay in the file.
  for (const char* detail : {"Baudrate ", "rd_thread started"}) {
    EXPECT_NE(log.find(detail), std::string::npos) << detail;
    EXPECT_EQ(console.find(detail), std::string::npos) << detail;
  }
  // A problem (level 0) and the status lines reach the console.
  EXPECT_NE(console.find("failed: command text shorter than 8 characters"), std::string::npos)
      << console;
  EXPECT_NE(console.find("DataType=2\n"), std::string::npos) << console;
  EXPECT_NE(console.find("DevList:0\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace acqd::e2e
