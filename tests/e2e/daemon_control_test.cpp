// The control plane as a whole daemon sees it: requests with faulty and foreign entries, links
// planted in data/ and settings/, the sensor list at an orderly stop, a quiet console.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

// Layout int32 for type 1, subtype 1, the type every simulated sensor in this file that names one
// reports.
constexpr const char* kTypes = R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";
// Two sensors on one simulator, uins 1001 and 1002, so one request can carry an entry for each.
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
  // The valid entry still starts TWO and creates its file, while ONE gets no start and bad.dat is
  // never created.
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,TWO,") == 1; })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return fs::exists(run.DataFile("good")); })) << run.Report();
  EXPECT_EQ(sim.log.Count("start,ONE,"), 0u);
  EXPECT_FALSE(fs::exists(run.DataFile("bad")));
  // No Catch comfile line is logged; the faulty entry is reported once, naming its member and UIN,
  // and the rest of the request is applied.
  EXPECT_EQ(run.DayLogCount("Catch comfile"), 0u) << run.Report();
  EXPECT_EQ(run.DayLogCount("sensorSettings.txt: entry \"1001\" (uin 1001) failed: command text "
                            "shorter than 8 characters; the other entries are applied"),
            1u)
      << run.Report();
  // Entries whose UIN no attached sensor has are named together in one line and ignored.
  EXPECT_EQ(run.DayLogCount("sensorSettings.txt: no attached sensor has the uin of entries "
                            "\"555\"; they are ignored"),
            1u)
      << run.Report();
}

TEST(DaemonControl, LinksPlantedInDataAndSettingsAreNeverWrittenThrough) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kTypes);
  // A file outside data/ and settings/ that each planted link reaches, directly or through a
  // linked folder; its text must survive.
  const fs::path victim = run.dir() / "victim.txt";
  const fs::path elsewhere = run.dir() / "elsewhere";
  fs::create_directory(elsewhere);
  { std::ofstream(victim) << "precious"; }
  // data/sym.dat points to the victim, data/dl to a folder outside data/, and the two settings
  // files acqd writes point to the victim too.
  fs::create_symlink(victim, run.dir() / "data" / "sym.dat");
  fs::create_directory_symlink(elsewhere, run.dir() / "data" / "dl");
  fs::create_symlink(victim, run.dir() / "settings" / "CurData.txt");
  fs::create_symlink(victim, run.dir() / "settings" / "sensorList.txt");

  DaemonRun::Sim& sim = run.StartSim("sim", kTwoSensors);
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "TWO", 1002)) << run.Report();
  // Both refused starts go in one request.
  ASSERT_TRUE(run.Apply("{" + StartEntry("1001", "sym", "int32", 1) + ", " +
                        StartEntry("1002", "dl/y", "int32", 1) + "}"))
      << run.Report();
  // A valid start afterwards; once its value and file show up, the daemon is running normally and
  // both refusals are in the log.
  ASSERT_TRUE(run.Apply("{" + StartEntry("1001", "real", "int32", 1) + "}")) << run.Report();
  ASSERT_TRUE(Eventually([&] { return run.CurValue(1001).has_value(); })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return fs::file_size(run.DataFile("real")) > 0; })) << run.Report();

  // Each refusal is logged once; the ternary picks the entry and UIN text that goes with each file
  // name.
  for (const char* name : {"sym", "dl/y"}) {
    EXPECT_EQ(run.DayLogCount("sensorSettings.txt: entry \"" +
                              std::string(name == std::string("sym") ? "1001\" (uin 1001)"
                                                                     : "1002\" (uin 1002)") +
                              " refused \"fileName\" \"" + name +
                              "\": a part of its path is a symbolic link; skipped"),
              1u)
        << run.Report();
  }
  // The victim is unchanged and nothing was created in the linked folder.
  EXPECT_EQ(ReadText(victim), "precious");
  EXPECT_FALSE(fs::exists(elsewhere / "y.dat"));
  // The settings files are now ordinary files: acqd replaced the links instead of writing through
  // them.
  EXPECT_FALSE(fs::is_symlink(run.dir() / "settings" / "CurData.txt"));
  EXPECT_FALSE(fs::is_symlink(run.dir() / "settings" / "sensorList.txt"));
  // Nothing but the daemon's own files in settings/: no temporary file is left over.  Looked at
  // once the daemon has stopped: while it runs, a status file may be on its way into place.
  run.daemon().Signal(SIGTERM);
  ASSERT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();
  // No name left in settings/ contains .tmp.
  for (const auto& entry : fs::directory_iterator(run.dir() / "settings")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// After SIGTERM acqd exits with 0 and removes settings/sensorList.txt.
TEST(DaemonControl, AnOrderlyStopRemovesTheSensorList) {
  DaemonRun run;
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=ONE,uin=1001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  run.daemon().Signal(SIGTERM);
  EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();
  EXPECT_FALSE(run.SensorListExists());
}

TEST(DaemonControl, QuietConsoleIsForPeopleWhileTheLogKeepsAll) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kTypes);
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=ONE,uin=1001,type=1,subtype=1"});
  // --quiet keeps the trace and status lines off the console; the daily log still gets all of
  // them.
  run.StartDaemon({"--quiet"});
  ASSERT_TRUE(run.WaitIdentified(sim, "ONE", 1001)) << run.Report();
  // A start whose command is shorter than 8 characters, then a recording started and stopped, then
  // the same refused file name twice.
  ASSERT_TRUE(run.Apply(R"({"1001": {"start": 2, "command": "12"}})")) << run.Report();
  ASSERT_TRUE(run.Apply("{" + StartEntry("1001", "rec", "int32", 1) + "}")) << run.Report();
  ASSERT_TRUE(run.Apply("{" + StopEntry("1001") + "}")) << run.Report();
  // The same refusal twice: a problem is shown once.
  ASSERT_TRUE(
      run.Apply(R"({"1001": {"start": 1, "fileName": "../x", "command": "000000005303010101"}})"));
  ASSERT_TRUE(
      run.Apply(R"({"1001": {"start": 1, "fileName": "../x", "command": "000000005303010101"}})"));

  const std::string console = run.daemon().Stdout();
  const std::string log = run.DayLog();
  // The trace stays in the file, byte for byte as without --quiet, and off the console.
  for (const char* trace :
       {"new ftdi\n", "Driver version = ", "Baudrate ", "rd_thread started\n"}) {
    EXPECT_NE(log.find(trace), std::string::npos) << trace;
    EXPECT_EQ(console.find(trace), std::string::npos) << trace << console;
  }
  // Status lines the console leaves out under --quiet.
  for (const char* status_line : {"was=", "DataType=", "DevList:", "minPeriod=", "wr_thread"}) {
    EXPECT_EQ(console.find(status_line), std::string::npos) << status_line << console;
  }
  EXPECT_EQ(console.find("\n\n"), std::string::npos) << "no empty lines:\n" << console;
  // Each event and each problem once, with its time.
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = console.find(text); at != std::string::npos;
         at = console.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  // Each event and problem must appear once; the ../x refusal was requested twice but is shown
  // once.
  for (const char* once : {
           " converter ONE attached\n",
           " sensor uin 1001 (id 1, type 1/1) identified on converter ONE\n",
           "failed: command text shorter than 8 characters",
           " recording uin 1001 into data/rec.dat started (grid step 10000 us)\n",
           " recording uin 1001 into data/rec.dat stopped\n",
           "refused \"fileName\" \"../x\": the recording must stay inside the data folder",
       }) {
    EXPECT_EQ(count(once), 1u) << once << "\n" << console;
  }
  run.daemon().Signal(SIGTERM);
  ASSERT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();
  // Even under --quiet the orderly stop is announced on the console.
  EXPECT_NE(run.daemon().Stdout().find(" acqd stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace acqd::e2e
