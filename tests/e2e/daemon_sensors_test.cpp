// The whole daemon with simulated sensors: identification and the sensor list, slot order,
// unplugging and plugging in again, and a request file that is not JSON.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "daemon_harness.h"

namespace acqd::e2e {
namespace {

constexpr const char* kInt32Type = R"([{"type": 1, "subType": 1, "dataFormat": "int32"}])";

TEST(DaemonSensors, IdentifiesSensorsAndListsThemInSlotOrder) {
  DaemonRun run;
  run.WriteSetting("Types.txt", R"([{"type": 7, "subType": 3, "dataFormat": "int32"}])");
  // The first sensor's type is known, the second one's is not; the second one gets the higher
  // slot although its serial number and UIN are the smaller ones.
  DaemonRun::Sim& known =
      run.StartSim("known", {"--sensor", "serial=ZZ9,uin=305419896,type=7,subtype=3,id=9"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(known, "ZZ9", 305419896)) << run.Report();
  const std::string known_entry = ListEntry(9, 305419896, 7, 3);
  EXPECT_EQ(run.SensorList(), ListOf({known_entry}));
  // The stop command that follows an identification reaches the sensor, in its long form for a
  // sensor whose type is known.
  EXPECT_GE(known.log.Count("command,ZZ9,43 03 01 01 03"), 1u) << known.log.Events();
  EXPECT_EQ(known.log.Count("command,ZZ9,43 01 00"), 0u);
  EXPECT_GE(known.log.Count("stop,ZZ9"), 1u);

  DaemonRun::Sim& unknown =
      run.StartSim("unknown", {"--sensor", "serial=AA1,uin=17,type=99,subtype=0,id=200"});
  ASSERT_TRUE(run.WaitIdentified(unknown, "AA1", 17)) << run.Report();
  EXPECT_EQ(run.SensorList(), ListOf({known_entry, ListEntry(200, 17, 99, 0)}));
  EXPECT_GE(unknown.log.Count("command,AA1,43 01 00"), 1u) << unknown.log.Events();
  EXPECT_EQ(unknown.log.Count("command,AA1,43 03"), 0u);

  // One request for both, the higher slot named first: the entries are applied in slot order.
  ASSERT_TRUE(run.Apply(
      "{\"17\": {\"start\": 1, \"fileName\": \"b\", \"command\": \"SLOT-ONE5303010101\", "
      "\"structFormat\": \"int32\"}, "
      "\"305419896\": {\"start\": 1, \"fileName\": \"a\", \"command\": \"SLOT-NUL5303010101\", "
      "\"structFormat\": \"int32\"}}"));
  const int slot0 = run.FindStatusLines({"SLOT-NUL5303010101", "2", "minPeriod=10000"});
  const int slot1 = run.FindStatusLines({"SLOT-ONE5303010101", "2", "minPeriod=10000"});
  ASSERT_GE(slot0, 0) << run.Report();
  ASSERT_GE(slot1, 0) << run.Report();
  EXPECT_LT(slot0, slot1);
  EXPECT_TRUE(Eventually([&] {
    return known.log.Count("start,ZZ9,1") == 1 && unknown.log.Count("start,AA1,1") == 1;
  })) << run.Report();
  ASSERT_TRUE(run.Apply("{\"17\": {\"start\": 0}, \"305419896\": {\"start\": 0}}"));

  // With every converter gone the list file goes too.
  EXPECT_TRUE(DaemonRun::EndSim(known));
  EXPECT_TRUE(DaemonRun::EndSim(unknown));
  EXPECT_TRUE(Eventually([&] { return !run.SensorListExists(); })) << run.Report();
  EXPECT_TRUE(run.daemon().Running());
}

TEST(DaemonSensors, UnplugAndReplugLeaveTheOtherSensorRecording) {
  DaemonRun run;
  run.WriteSetting("measuringFrequency.txt", R"({"1": 1000})");
  run.WriteSetting("Types.txt", kInt32Type);
  // Two simulators, so that one sensor can be unplugged alone.
  DaemonRun::Sim& moved = run.StartSim("moved", {"--sensor", "serial=PLUG1,uin=2001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(moved, "PLUG1", 2001)) << run.Report();
  DaemonRun::Sim& kept =
      run.StartSim("kept", {"--sensor", "serial=KEEP2,uin=2002,id=2,period=1000,samples=5"});
  ASSERT_TRUE(run.WaitIdentified(kept, "KEEP2", 2002)) << run.Report();
  const std::string both = ListOf({ListEntry(1, 2001, 1, 1), ListEntry(2, 2002, 1, 1)});
  EXPECT_EQ(run.SensorList(), both);

  ASSERT_TRUE(run.Request("{" + StartEntry("2002", "kept", "int32", 1) + "}"));
  ASSERT_TRUE(Eventually([&] { return run.CurValue(2002).value_or(-20000) >= -10000 + 50; }))
      << run.Report();

  moved.process->Signal(SIGUSR1);  // unplugged
  ASSERT_TRUE(Eventually([&] { return run.SensorList() == ListOf({ListEntry(2, 2002, 1, 1)}); }))
      << run.Report();
  EXPECT_EQ(run.DayLogCount("del dev3"), 1u) << run.Report();
  const std::size_t attached = run.DayLogCount("new ftdi");

  moved.process->Signal(SIGUSR2);  // plugged in again: a new converter, back in the free slot 0
  ASSERT_TRUE(Eventually([&] { return moved.log.Count("plug,PLUG1") == 2; }));
  ASSERT_TRUE(run.WaitIdentified(moved, "PLUG1", 2001)) << run.Report();
  EXPECT_EQ(run.SensorList(), both);
  EXPECT_EQ(run.DayLogCount("new ftdi"), attached + 1) << run.Report();

  // The recording went on through all of it: what the sensor sent after the replug reaches the
  // file, which holds every record without a gap.
  const std::size_t sent_by_now = kept.log.Samples("KEEP2").size();
  ASSERT_TRUE(Eventually([&] {
    return run.CurValue(2002).value_or(-20000) >= -10000 + static_cast<double>(sent_by_now);
  })) << run.Report();
  const std::size_t stops = kept.log.Count("stop,KEEP2");
  ASSERT_TRUE(run.Apply("{" + StopEntry("2002") + "}"));
  ASSERT_TRUE(Eventually([&] { return kept.log.Count("stop,KEEP2") == stops + 1; }))
      << run.Report();

  const auto records = ReadRecords(run.DataFile("kept"), 1);
  const Prediction predicted =
      Predict(kept.log.Samples("KEEP2"), {sim::Layout::kInt32, 5, 1000, 1000});
  EXPECT_TRUE(FileIsWholeRecords(run.DataFile("kept"), 1));
  EXPECT_TRUE(IsPrefix(records, predicted.records));
  EXPECT_GE(records.size(), sent_by_now);
  EXPECT_EQ(records.size() % 5, 0u) << "records end with a whole packet";
}

// A USB reset: the converter goes and comes back as a new port before the next scan, so the count
// of converters never changes.  The dead port's Dev must still go and the new port be attached,
// identified and able to record.
TEST(DaemonSensors, AConverterBackWithinOneScanIsAttachedAnew) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kInt32Type);
  DaemonRun::Sim& sim = run.StartSim("reset", {"--sensor", "serial=RST1,uin=3001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "RST1", 3001)) << run.Report();
  const std::size_t answers = sim.log.Count("ident,RST1,");

  sim.process->Signal(SIGUSR1);  // unplugged...
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("unplug,RST1") == 1; }));
  sim.process->Signal(SIGUSR2);  // ...and back well within one 250 ms scan
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("plug,RST1") == 2; }));

  ASSERT_TRUE(Eventually([&] { return sim.log.Count("ident,RST1,") > answers; })) << run.Report();
  ASSERT_TRUE(run.WaitIdentified(sim, "RST1", 3001)) << run.Report();
  EXPECT_EQ(run.DayLogCount("del dev3") + run.DayLogCount("del dev4"), 1u) << run.Report();
  EXPECT_EQ(run.DayLogCount("new ftdi"), 2u) << run.Report();
  EXPECT_EQ(run.SensorList(), ListOf({ListEntry(1, 3001, 1, 1)}));

  ASSERT_TRUE(run.Request("{" + StartEntry("3001", "after", "int32", 1) + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,RST1,1") == 1; })) << run.Report();
  ASSERT_TRUE(Eventually([&] { return ReadRecords(run.DataFile("after"), 1).size() >= 20; }))
      << run.Report();
}

TEST(DaemonSensors, MalformedRequestIsDeletedLoggedAndTheDaemonGoesOn) {
  DaemonRun run;
  run.WriteSetting("Types.txt", kInt32Type);
  DaemonRun::Sim& sim = run.StartSim("sim", {"--sensor", "serial=BAD1,uin=1001"});
  run.StartDaemon();
  ASSERT_TRUE(run.WaitIdentified(sim, "BAD1", 1001)) << run.Report();

  // Cut short by its writer: taken (deleted), logged, and none of it acts.
  ASSERT_TRUE(
      run.Apply(R"({"1001": {"start": 1, "fileName": "cut", "command": "000000005303010101")"));
  EXPECT_EQ(run.DayLogCount("Catch comfile"), 1u) << run.Report();
  EXPECT_TRUE(run.daemon().Running());

  // The next request works; the sensor got no command from the malformed one before it.
  ASSERT_TRUE(run.Request("{" + StartEntry("1001", "whole", "int32", 2) + "}"));
  ASSERT_TRUE(Eventually([&] { return sim.log.Count("start,BAD1,") == 1; })) << run.Report();
  EXPECT_EQ(sim.log.Count("command,BAD1,53 "), 1u);
  EXPECT_EQ(sim.log.Count("start,BAD1,2"), 1u);
  EXPECT_FALSE(fs::exists(run.DataFile("cut")));
  ASSERT_TRUE(Eventually([&] { return fs::exists(run.DataFile("whole")); })) << run.Report();
}

}  // namespace
}  // namespace acqd::e2e
