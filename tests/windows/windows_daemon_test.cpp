// The Windows build's acqd.exe as a whole, under wine: the Linux build's acqd-sim plays the
// sensors on pseudo-terminals, each mapped to a COM port by a link in the wine prefix's
// dosdevices folder, and acqd.exe finds them with --com-ports.  The recordings are compared record
// by record with the records predicted from what the simulator sent, as for the Linux daemon
// (tests/e2e), and the status files must be byte for byte what the Linux daemon writes.
//
// Needs WINEPREFIX (a prefix made with wineboot; scripts/test-windows.sh makes a fresh one) and is
// built only when the Linux build is configured with ACQD_WINDOWS_BUILD (the Windows build tree).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "windows_harness.h"

namespace acqd::e2e {
namespace {

// One sensor per layout with a packet budget, so that each stream ends with records still
// buffered; the 3i32 sensor samples at twice the grid step.
struct LayoutCase {
  const char* layout;
  sim::Layout code;
  int data_type;
  std::uint32_t period;
  int samples;
};

constexpr LayoutCase kLayouts[] = {
    {"int16", sim::Layout::kInt16, 2, 1000, 4}, {"int32", sim::Layout::kInt32, 2, 1000, 4},
    {"str32", sim::Layout::kStr32, 2, 1000, 4}, {"2i32", sim::Layout::k2i32, 2, 1000, 4},
    {"3i32", sim::Layout::k3i32, 1, 2000, 3},
};
constexpr int kPackets = 40;
constexpr std::uint32_t kGridStep = 1000;

TEST(WindowsDaemon, EveryLayoutIsRecordedRecordByRecordAndTheStatusFilesMatchLinux) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 500, "2": 1000})");
  std::string types = "[", request = "{", stop = "{";
  std::vector<std::string> args, serials, entries;
  for (int i = 0; i < 5; ++i) {
    const LayoutCase& c = kLayouts[i];
    const std::string serial = "WIN" + std::to_string(i + 1);
    serials.push_back(serial);
    types += std::string(i ? ", " : "") + "{\"type\": " + std::to_string(11 + i) +
             ", \"subType\": 0, \"dataFormat\": \"" + c.layout + "\"}";
    args.push_back("--sensor");
    args.push_back("serial=" + serial + ",uin=" + std::to_string(3001 + i) +
                   ",id=" + std::to_string(i + 1) + ",type=" + std::to_string(11 + i) +
                   ",subtype=0,layout=" + c.layout + ",period=" + std::to_string(c.period) +
                   ",samples=" + std::to_string(c.samples) +
                   ",packets=" + std::to_string(kPackets));
    request += std::string(i ? ", " : "") +
               StartEntry(std::to_string(3001 + i), c.layout, c.layout, c.data_type);
    stop += std::string(i ? ", " : "") + StopEntry(std::to_string(3001 + i));
  }
  run.WriteSetting("Types.txt", types + "]");
  DaemonRun::Sim& sim = run.StartSim("sim", args);
  const WindowsDaemon daemon(run, serials);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run.WaitIdentified(sim, serials[i], 3001 + i)) << run.Report();
  }
  // The sensor list, byte for byte as the Linux daemon writes it (LF line ends, no CR), slots in
  // the order of the COM ports.
  ASSERT_TRUE(Eventually([&] { return run.SensorList().find("3005") != std::string::npos; }));
  std::vector<std::string> listed;
  for (int i = 0; i < 5; ++i) listed.push_back(ListEntry(i + 1, 3001 + i, 11 + i, 0));
  EXPECT_EQ(run.SensorList(), ListOf(listed));

  ASSERT_TRUE(run.Request(request + "}"));
  for (int i = 0; i < 5; ++i) {
    const auto total = static_cast<std::size_t>(kLayouts[i].samples * kPackets);
    ASSERT_TRUE(Eventually([&] {
      const auto sent = sim.log.Samples(serials[i]);
      return sent.size() == total &&
             run.CurValue(3001 + i) == CurrentValues(kLayouts[i].code, sent.back())[0];
    })) << kLayouts[i].layout
        << run.Report();
  }
  ASSERT_TRUE(run.Apply(stop + "}"));
  for (int i = 0; i < 5; ++i) {
    const LayoutCase& c = kLayouts[i];
    const int values = sim::ValuesPerSample(c.code);
    const Prediction predicted =
        Predict(sim.log.Samples(serials[i]), {c.code, c.samples, c.period, kGridStep});
    EXPECT_TRUE(FileIsWholeRecords(run.DataFile(c.layout), values)) << c.layout;
    const auto records = ReadRecords(run.DataFile(c.layout), values);
    EXPECT_EQ(records.size(), predicted.records.size()) << c.layout;
    EXPECT_TRUE(IsPrefix(records, predicted.records)) << c.layout;
  }
  EXPECT_FALSE(HasCarriageReturn(run.CurData()));
  EXPECT_FALSE(HasCarriageReturn(run.DayLog()));
}

TEST(WindowsDaemon, AnUnpluggedPortIsGoneAndAttachedAgainWhenItComesBack) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])");
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=PLUG1,uin=2001,period=1000,samples=5"});
  const WindowsDaemon daemon(run, {"PLUG1"});
  ASSERT_TRUE(run.WaitIdentified(sim, "PLUG1", 2001)) << run.Report();
  ASSERT_TRUE(run.Request("{" + StartEntry("2001", "plug", "int32", 1) + "}"));
  ASSERT_TRUE(Eventually([&] { return run.CurValue(2001).value_or(-20000) >= -10000 + 50; }))
      << run.Report();

  // The pseudo-terminal closes: the pending read fails, the port is lost, the sensor leaves the
  // list (which goes with its last sensor).
  sim.process->Signal(SIGUSR1);
  ASSERT_TRUE(Eventually([&] { return !run.SensorListExists(); })) << run.Report();
  EXPECT_EQ(run.DayLogCount("Converter " + WindowsDaemon::Port(0) + " is gone"), 1u)
      << run.Report();
  const std::size_t attached = run.DayLogCount("new ftdi");

  // A new pseudo-terminal behind the same link: the same COM port, a new converter.
  sim.process->Signal(SIGUSR2);
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("plug,PLUG1") == 2; }));
  ASSERT_TRUE(run.WaitIdentified(sim, "PLUG1", 2001)) << run.Report();
  EXPECT_EQ(run.SensorList(), ListOf({ListEntry(1, 2001, 1, 1)}));
  EXPECT_EQ(run.DayLogCount("new ftdi"), attached + 1) << run.Report();
}

TEST(WindowsDaemon, CtrlCStopsInOrderAndEveryReceivedRecordReachesTheFile) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])");
  DaemonRun::Sim& sim =
      run.StartSim("sim", {"--sensor", "serial=STOP1,uin=4001,period=1000,samples=5"});
  const WindowsDaemon daemon(run, {"STOP1"});
  ASSERT_TRUE(run.WaitIdentified(sim, "STOP1", 4001)) << run.Report();
  ASSERT_TRUE(run.Request("{" + StartEntry("4001", "stop", "int32", 1) + "}"));
  double seen = -20000;
  ASSERT_TRUE(Eventually([&] {
    seen = run.CurValue(4001).value_or(-20000);
    return seen >= -10000 + 300;
  })) << run.Report();

  // Wine hands SIGINT to the program as the console's Ctrl-C event.
  run.daemon().Signal(SIGINT);
  EXPECT_EQ(run.daemon().WaitForExit(kDeadline), std::optional<int>(0)) << run.Report();
  const auto records = ReadRecords(run.DataFile("stop"), 1);
  const Prediction predicted =
      Predict(sim.log.Samples("STOP1"), {sim::Layout::kInt32, 5, 1000, 1000});
  EXPECT_TRUE(FileIsWholeRecords(run.DataFile("stop"), 1));
  EXPECT_TRUE(IsPrefix(records, predicted.records));
  // Every record up to the sample the current data file showed before the stop: nothing that was
  // buffered is lost.
  EXPECT_GE(records.size(), static_cast<std::size_t>(seen + 10000 + 1));
  EXPECT_FALSE(HasCarriageReturn(run.DayLog()));

  // acqd-dump.exe writes the CSV of the Linux acqd-dump, byte for byte (LF line ends).
  test::ChildProcess windows_dump(ACQD_WINE_PATH, {ACQD_WINDOWS_DUMP, "--csv", "data/stop.dat"},
                                  run.dir(), "dump-windows.");
  test::ChildProcess linux_dump(ACQD_DUMP_PATH, {"--csv", "data/stop.dat"}, run.dir(),
                                "dump-linux.");
  ASSERT_EQ(windows_dump.WaitForExit(kDeadline), std::optional<int>(0)) << windows_dump.Stderr();
  ASSERT_EQ(linux_dump.WaitForExit(kDeadline), std::optional<int>(0)) << linux_dump.Stderr();
  EXPECT_GT(linux_dump.Stdout().size(), 1000u);
  EXPECT_EQ(windows_dump.Stdout(), linux_dump.Stdout());
}

}  // namespace
}  // namespace acqd::e2e
