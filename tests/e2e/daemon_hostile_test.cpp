// The whole daemon against a working folder and a device folder that are not what they seem:
// FIFOs and devices where acqd reads or appends, device entries it cannot open, two sensors with
// one UIN, and recordings into sub-folders.  acqd goes on, says what it refused, and SIGTERM still
// ends it in order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

constexpr const char* kInt32Type = R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";

// logs/<date>.log for today and tomorrow (local time, as the daemon names them), so that a test
// that runs across midnight still meets its FIFO.
std::vector<std::string> DayLogNames() {
  std::vector<std::string> names;
  for (const std::time_t when : {std::time(nullptr), std::time(nullptr) + 24 * 3600}) {
    std::tm local{};
    localtime_r(&when, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.log", &local);
    names.emplace_back(name);
  }
  return names;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void MakeFifo(const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << at; }

struct PlantCase {
  const char* name;
  std::function<void(DaemonRun&)> plant;  // before acqd starts
  const char* file;                       // the recording started ("fifo" meets the FIFO)
  const char* said;                       // a line acqd logs (or, for the day log, prints)
  bool on_console;                        // the day log itself is the FIFO
};

TEST(DaemonHostileFiles, FifosAndDevicesWhereAcqdReadsOrAppendsAreRefusedAndSigtermStillEndsIt) {
  const PlantCase cases[] = {
      {"a FIFO as the recording file", [](DaemonRun& run) { MakeFifo(run.DataFile("fifo")); },
       "fifo", "Cannot open recording file data//fifo.dat (refused: not a regular file)", false},
      {"a FIFO as Types.txt",
       [](DaemonRun& run) {
         fs::remove(run.dir() / "settings/Types.txt");
         MakeFifo(run.dir() / "settings/Types.txt");
       },
       "ok", "settings//Types.txt is not a regular file but a FIFO", false},
      {"a FIFO as measuringFrequency.txt",
       [](DaemonRun& run) { MakeFifo(run.dir() / "settings/measuringFrequency.txt"); }, "ok",
       "settings//measuringFrequency.txt is not a regular file but a FIFO; not read, the "
       "defaults apply",
       false},
      {"/dev/zero as measuringFrequency.txt",
       [](DaemonRun& run) {
         fs::create_symlink("/dev/zero", run.dir() / "settings/measuringFrequency.txt");
       },
       "ok",
       "settings//measuringFrequency.txt is not a regular file but a character device; not read, "
       "the defaults apply",
       false},
      {"a FIFO as serversettings.txt",
       [](DaemonRun& run) { MakeFifo(run.dir() / "settings/serversettings.txt"); }, "ok",
       "settings//serversettings.txt is not a regular file but a FIFO", false},
      {"/dev/zero as serversettings.txt",
       [](DaemonRun& run) {
         fs::create_symlink("/dev/zero", run.dir() / "settings/serversettings.txt");
       },
       "ok", "settings//serversettings.txt is not a regular file but a character device", false},
      {"a FIFO as sensorSettings.txt",
       [](DaemonRun& run) { MakeFifo(run.dir() / "settings/sensorSettings.txt"); }, "ok",
       "sensorSettings.txt: not a regular file but a FIFO; deleted unread", false},
      {"a FIFO as the day's log file",
       [](DaemonRun& run) {
         for (const std::string& name : DayLogNames()) MakeFifo(run.dir() / "logs" / name);
       },
       "ok", ".log is not a regular file; log entries reach the console only until it is", true},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonRun run;
    run.WriteSetting("Types.txt", kInt32Type);
    c.plant(run);
    DaemonRun::Sim& sim =
        run.StartSim("sim", {"--sensor", "serial=HOST1,uin=1001,period=1000,samples=5"});
    run.StartDaemon();
    // The day log cannot be read while it is a FIFO: such a case reports the console only.
    const auto report = [&] {
      return c.on_console ? Tail(run.daemon().Stdout(), 3000) : run.Report();
    };
    const auto said = [&] {
      if (c.on_console) return run.daemon().Stdout().find(c.said) != std::string::npos;
      return run.DayLog().find(c.said) != std::string::npos;
    };
    ASSERT_TRUE(run.WaitIdentified(sim, "HOST1", 1001)) << report();
    // Requests are still taken: the main cycle goes on.
    ASSERT_TRUE(run.Apply("{" + StartEntry("1001", c.file, "int32", 1) + "}")) << report();
    ASSERT_TRUE(Eventually(said)) << report();
    EXPECT_TRUE(Eventually([&] { return sim.log.Count("start,HOST1,1") == 1; })) << report();
    if (std::string(c.file) == "ok") {
      EXPECT_TRUE(Eventually([&] { return !ReadText(run.DataFile("ok")).empty(); })) << report();
    }
    EXPECT_TRUE(run.daemon().Running());
    run.daemon().Signal(SIGTERM);
    EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << report();
    if (c.on_console) {
      // Nothing was written into the FIFO, and it is still a FIFO.
      for (const std::string& name : DayLogNames()) {
        EXPECT_TRUE(fs::is_fifo(run.dir() / "logs" / name));
        fs::remove(run.dir() / "logs" / name);
      }
      EXPECT_EQ(Occurrences(run.daemon().Stdout(), c.said), 1u) << "named once, not per entry";
    }
  }
}

// A device entry that acqd cannot open is named once with the reason and tried again after
// growing pauses (1 s, then 2 s, ...), not in every cycle of 250 ms.
TEST(DaemonHostileDevices, EntriesThatCannotBeOpenedAreLoggedOnceAndRetriedWithPauses) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kInt32Type);
  // A terminal that another program holds: a pseudo-terminal locked by this test.
  // Both descriptors close on exec: the lock must stay this process's alone, not acqd's too.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  fs::create_symlink("/dev/null", run.devices() / "NULL1");
  fs::create_symlink(slave, run.devices() / "HELD1");
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=GOOD1,uin=1001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "GOOD1", 1001)) << run.Report();
  // Three tries of each entry (at 0 s, 1 s and 3 s) end three Devs each.
  ASSERT_TRUE(Eventually([&] { return run.DayLogCount("DEV Terminated") >= 6; })) << run.Report();

  const std::string log = run.DayLog();
  EXPECT_EQ(run.DayLogCount("new ftdi"), 3u) << "once per entry: " << run.Report();
  EXPECT_EQ(run.DayLogCount("DevInit()!=0"), 2u) << run.Report();
  EXPECT_EQ(Occurrences(log, "Converter NULL1 cannot be opened ("), 1u) << run.Report();
  EXPECT_EQ(Occurrences(log, "Converter HELD1 cannot be opened ("), 1u) << run.Report();
  EXPECT_NE(log.find("NULL1: not a terminal); tried again"), std::string::npos) << run.Report();
  EXPECT_NE(log.find("HELD1: in use by another program (it holds a lock)); tried again"),
            std::string::npos)
      << run.Report();
  // Before the pauses it was some 700 lines in 10 s; now the good sensor's few and these.
  EXPECT_LT(Split(log, '\n').size(), 120u) << run.Report();
  EXPECT_EQ(run.SensorList(), ListOf({ListEntry(1, 1001, 1, 1)}));

  // Let go, the terminal is opened at the next try, and that is logged once.
  close(held);
  EXPECT_TRUE(Eventually([&] {
    return run.DayLog().find("Converter HELD1 is opened after ") != std::string::npos;
  })) << run.Report();
  close(master);
}

// Two sensors that report one UIN: the second is named in the log, and a request for that UIN
// never has both record into one file.
TEST(DaemonHostileSensors, TwoSensorsWithOneUinNeverWriteOneFile) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", kInt32Type);
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=DUPA,uin=1001,period=1000,samples=5", "--sensor",
                           "serial=DUPB,uin=1001,id=2,period=1000,samples=5"});
  run.StartDaemon();
  ASSERT_TRUE(Eventually([&] {
    return sim.log.Count("ident,DUPA,") > 0 && sim.log.Count("ident,DUPB,") > 0 &&
           run.DayLog().find("UIN 1001 is reported by the sensors on converters ") !=
               std::string::npos;
  })) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "DUPA", 1001)) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "DUPB", 1001)) << run.Report();
  const std::string log = run.DayLog();
  EXPECT_TRUE(log.find("converters DUPA, DUPB;") != std::string::npos ||
              log.find("converters DUPB, DUPA;") != std::string::npos)
      << run.Report();

  ASSERT_TRUE(run.Apply("{" + StartEntry("1001", "dup", "int32", 1) + "}"));
  ASSERT_TRUE(Eventually([&] {
    return run.DayLog().find("is being recorded by the sensor on converter ") != std::string::npos;
  })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return ReadRecords(run.DataFile("dup"), 1).size() >= 50; }))
      << run.Report();
  EXPECT_EQ(sim.log.Count("start,DUPA,1") + sim.log.Count("start,DUPB,1"), 1u) << run.Report();
  const auto records = ReadRecords(run.DataFile("dup"), 1);
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_LT(records[i - 1].time, records[i].time) << "record " << i << ": two writers";
  }
  ASSERT_TRUE(run.Apply("{" + StopEntry("1001") + "}"));
}

// A recording into a sub-folder of data/ makes it (with the umask's mode); a link or a file in the
// way is refused and named in the log.
TEST(DaemonHostileFiles, RecordingsIntoSubFoldersMakeThemButNeverThroughALink) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const DaemonRun&)> plant;
    const char* said;  // "" for a recording that is written
  };
  const Case cases[] = {
      {"a new sub-folder", "run1/deep/a", [](const DaemonRun&) {}, ""},
      {"a link in the way", "link/b",
       [](const DaemonRun& run) {
         fs::create_directory(run.dir() / "elsewhere");
         fs::create_directory_symlink(run.dir() / "elsewhere", run.dir() / "data/link");
       },
       "refused \"fileName\" \"link/b\": a part of its path is a symbolic link; skipped"},
      {"a file in the way", "file/c",
       [](const DaemonRun& run) { std::ofstream(run.dir() / "data/file") << "x"; },
       "Cannot open recording file data//file/c.dat (refused: a part of its path is not a "
       "folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonRun run;
    run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
    run.WriteSetting("Types.txt", kInt32Type);
    c.plant(run);
    DaemonRun::Sim& sim =
        run.StartSim("sim", {"--sensor", "serial=SUB1,uin=1001,period=1000,samples=5"});
    run.StartDaemon();
    ASSERT_TRUE(run.WaitIdentified(sim, "SUB1", 1001)) << run.Report();
    ASSERT_TRUE(run.Apply("{" + StartEntry("1001", c.file, "int32", 1) + "}"));
    if (*c.said != '\0') {
      EXPECT_TRUE(Eventually([&] { return run.DayLog().find(c.said) != std::string::npos; }))
          << run.Report();
      EXPECT_FALSE(fs::exists(run.dir() / "elsewhere/b.dat"));
      continue;
    }
    EXPECT_TRUE(Eventually([&] { return ReadRecords(run.DataFile(c.file), 1).size() >= 20; }))
        << run.Report();
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(run.dir() / "data/run1").permissions(),
              static_cast<fs::perms>(0777 & ~mask));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(run.dir() / "data/run1/deep")));
  }
}

}  // namespace
}  // namespace acqd::e2e
