// The device registry on the simulated bus: attach, detach, recount, identification requests.
#include "daemon/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "device/dev.h"
#include "device_fixtures.h"
#include "test_support.h"
#include "dev_access.h"

namespace acqd {
namespace {

using test::Hex;
using test::LogCapture;
using test::ScopedSimBackend;
using test::ScopedWorkDir;
using test::WaitWriterIdle;

std::string HandleText(const char* format, FT_HANDLE handle) {
  char text[64];
  std::snprintf(text, sizeof text, format,
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
  return text;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string SerialIn(const DaemonContext& context, int slot) {
  const auto& dev = context.DevTable[slot];
  return dev == nullptr ? "" : std::string(dev->SerialNumber());
}

class RegistryTest : public ::testing::Test {
 protected:
  void Cycle() {
    ScanDevices(context);
    RequestIdentification(context);
  }
  // Plugs the converters and runs one cycle; every one of them gets a slot.
  void Attach(std::initializer_list<const char*> serials) {
    for (const char* serial : serials) sim_->Plug(serial);
    Cycle();
  }
  int Occupied() const {
    int n = 0;
    for (const auto& dev : context.DevTable) n += dev != nullptr ? 1 : 0;
    return n;
  }

  ScopedWorkDir dir_;
  LogCapture log_;
  ScopedSimBackend sim_;
  DaemonContext context;  // its Devs go before the bus
};

TEST_F(RegistryTest, APluggedConverterIsAttachedIntoTheLowestEmptySlot) {
  Attach({"A"});
  ASSERT_EQ(SerialIn(context, 0), "A");
  const FT_HANDLE first = context.DevTable[0]->Handle();
  context.changes.SensorListChanged = false;
  log_.Clear();

  sim_->Plug("B");
  Cycle();
  EXPECT_EQ(Occurrences(log_.Console(), "was=1, now=2\n"), 1);
  EXPECT_EQ(log_.Count(HandleText(" ftHandle=0x%x", first), 3), 1);
  EXPECT_EQ(log_.Count(" ftHandle=0x0", 3), 1);
  EXPECT_EQ(log_.Count("new ftdi", 0), 1);
  EXPECT_EQ(log_.Count(HandleText("Driver version = 0x%x",
                                  reinterpret_cast<FT_HANDLE>(SimBackend::kDefaultDriverVersion)),
                       0),
            1);
  ASSERT_EQ(SerialIn(context, 1), "B");
  EXPECT_EQ(log_.Count(HandleText(" Handle=0x%x\n", context.DevTable[1]->Handle()), 3), 1);
  EXPECT_EQ(context.DevTable[0]->Handle(), first);
  EXPECT_EQ(context.AttachedCount, 2);
  EXPECT_TRUE(context.changes.SensorListChanged);

  // The log lines come in the order of the enumeration and the attach.
  std::vector<std::string> scan;
  for (const auto& text : log_.Messages()) {
    if (text.rfind(" ftHandle", 0) == 0 || text == "new ftdi" || text.rfind(" Handle", 0) == 0 ||
        text.rfind("Driver", 0) == 0)
      scan.push_back(text.substr(0, 8));
  }
  EXPECT_EQ(scan,
            (std::vector<std::string>{" ftHandl", " ftHandl", "new ftdi", " Handle=", "Driver v"}));
}

TEST_F(RegistryTest, UnpluggingOneOfThreeRemovesExactlyThatDevAndItsSlotIsReused) {
  Attach({"A", "B", "C"});
  ASSERT_EQ(Occupied(), 3);
  Dev* const a = context.DevTable[0].get();
  Dev* const c = context.DevTable[2].get();
  ASSERT_EQ(SerialIn(context, 1), "B");
  context.changes.SensorListChanged = false;

  sim_->Unplug("B");
  Cycle();
  EXPECT_EQ(log_.Count("del dev3", 0), 1);
  EXPECT_EQ(context.DevTable[0].get(), a);
  EXPECT_EQ(context.DevTable[1], nullptr);
  EXPECT_EQ(context.DevTable[2].get(), c);
  EXPECT_EQ(context.AttachedCount, 2);
  EXPECT_TRUE(context.changes.SensorListChanged);
  EXPECT_NE(log_.Console().find("was=3, now=2\n"), std::string::npos);

  sim_->Plug("D");
  Cycle();
  EXPECT_EQ(SerialIn(context, 1), "D");
  EXPECT_EQ(context.AttachedCount, 3);
}

TEST_F(RegistryTest, UnpluggingAllDetachesEveryDevWithDelDev4) {
  Attach({"A", "B", "C"});
  sim_->Unplug("A");
  sim_->Unplug("B");
  sim_->Unplug("C");
  context.changes.SensorListChanged = false;
  log_.Clear();
  Cycle();
  EXPECT_NE(log_.Console().find("was=3, now=0\n"), std::string::npos);
  EXPECT_EQ(log_.Count("del dev4", 0), 3);
  EXPECT_EQ(log_.Count("DEV Terminated", 4), 3);
  EXPECT_EQ(Occupied(), 0);
  EXPECT_EQ(context.AttachedCount, 0);
  EXPECT_TRUE(context.changes.SensorListChanged);
  EXPECT_FALSE(sim_->IsOpen("A"));
}

TEST_F(RegistryTest, AnEleventhConverterIsLoggedOnceBySerialAndNotOpenedWhileTheTableIsFull) {
  for (int i = 0; i < 11; ++i) sim_->Plug("S" + std::to_string(i));
  for (int cycle = 0; cycle < 5; ++cycle) Cycle();
  EXPECT_EQ(Occupied(), MAX_DEV);
  EXPECT_EQ(context.AttachedCount, MAX_DEV);
  EXPECT_EQ(log_.Count("MAX_DEV is exceeded: converter S10 is left out", 0), 1);
  EXPECT_EQ(log_.Count("new ftdi", 0), MAX_DEV);
  EXPECT_EQ(sim_->CallCount(SimCall::kOpenEx), MAX_DEV);
  EXPECT_FALSE(sim_->IsOpen("S10"));

  // Slots free up: the converter left out is attached (the cycle that detaches the two looks at
  // the new ones first, so it takes one more).
  sim_->Unplug("S3");
  sim_->Unplug("S4");
  Cycle();
  Cycle();
  EXPECT_TRUE(sim_->IsOpen("S10"));
  EXPECT_EQ(context.AttachedCount, MAX_DEV - 1);

  // Back with one too many: the one left out now is named, once.
  sim_->Plug("S3");
  sim_->Plug("S4");
  for (int cycle = 0; cycle < 3; ++cycle) Cycle();
  EXPECT_EQ(context.AttachedCount, MAX_DEV);
  EXPECT_EQ(log_.Count("MAX_DEV is exceeded: converter S4 is left out", 0), 1);
  EXPECT_FALSE(sim_->IsOpen("S4"));
  EXPECT_EQ(log_.Count("MAX_DEV is exceeded: converter S10 is left out", 0), 1);
}

// A converter that cannot be opened is logged once and tried again after pauses that double
// (4, 8, 16 ... scans of 250 ms), not in every cycle; nothing is made for it while it waits.
TEST_F(RegistryTest, AFailingDevInitIsLoggedOnceAndRetriedAfterGrowingPauses) {
  sim_->Plug("A");
  sim_->SetFailure(SimCall::kSetFlowControl, FT_IO_ERROR, "A");
  const std::string failed =
      "Converter A cannot be opened (FT_IO_ERROR); tried again with growing pauses of up to 30 s";
  // The scans (counted from 1) in which an open is tried: 1, then 4, 8 and 16 scans later.
  const std::set<int> tries = {1, 5, 13, 29};
  int made = 0;
  for (int scan = 1; scan <= 40; ++scan) {
    SCOPED_TRACE("scan " + std::to_string(scan));
    Cycle();
    made += tries.contains(scan) ? 1 : 0;
    EXPECT_EQ(log_.Count("DEV Terminated", 4), made);
    EXPECT_EQ(Occupied(), 0);
  }
  EXPECT_EQ(context.AttachedCount, 0);
  EXPECT_FALSE(sim_->IsOpen("A"));
  EXPECT_EQ(log_.Count("new ftdi", 0), 1);
  EXPECT_EQ(log_.Count("DevInit()!=0", 0), 1);
  EXPECT_EQ(log_.Count(failed, 0), 1);
  EXPECT_EQ(log_.CountPrefix("was="), 0);  // console only
  // The console names the change in the scans that try, not in those that wait.
  EXPECT_EQ(Occurrences(log_.Console(), "was=0, now=1\n"), static_cast<int>(tries.size()));

  // Another reason is news.
  sim_->ClearFailures();
  sim_->SetFailure(SimCall::kPurge, FT_INSUFFICIENT_RESOURCES, "A");
  for (int scan = 41; scan <= 61; ++scan) Cycle();  // the next try is at scan 61
  EXPECT_EQ(log_.CountPrefix("Converter A cannot be opened (FT_INSUFFICIENT_RESOURCES)"), 1);

  // Unplugged and plugged in again: tried at once, and its success after failures is logged.
  sim_->ClearFailures();
  ASSERT_TRUE(sim_->Unplug("A"));
  Cycle();
  ASSERT_TRUE(sim_->Plug("A"));
  Cycle();
  EXPECT_EQ(SerialIn(context, 0), "A");
  EXPECT_EQ(context.AttachedCount, 1);
  EXPECT_EQ(log_.Count("new ftdi", 0), 2);
  EXPECT_EQ(log_.Count("Converter A is opened after 5 failed tries", 0), 0)
      << "the failures were forgotten when it was unplugged";
}

TEST_F(RegistryTest, AConverterThatOpensAfterFailuresIsLoggedOnce) {
  sim_->Plug("A");
  sim_->SetFailure(SimCall::kSetFlowControl, FT_IO_ERROR, "A");
  Cycle();
  sim_->ClearFailures();
  for (int scan = 2; scan <= 5; ++scan) Cycle();
  EXPECT_EQ(SerialIn(context, 0), "A");
  EXPECT_EQ(log_.Count("Converter A is opened after 1 failed tries", 0), 1);
  EXPECT_EQ(log_.Count("new ftdi", 0), 1);
}

TEST_F(RegistryTest, AFailingBaudRateStillQueuesTheIdentificationRequest) {
  sim_->Plug("A");
  sim_->SetFailure(SimCall::kSetBaudRate, FT_IO_ERROR, "A");
  Cycle();
  EXPECT_EQ(log_.Count("BD is not set", 4), 1);
  EXPECT_EQ(log_.CountPrefix(" BaudRate="), 0);
  ASSERT_TRUE(sim_->WaitForWritten("A", 1));
  EXPECT_EQ(Hex(sim_->Written("A")[0]), "3A 01 01 01 00 01 0A");
}

TEST_F(RegistryTest, IdentificationIsRequestedEveryCycleUntilTheBaudRateIsConfirmed) {
  sim_->Plug("A");
  for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
    Cycle();
    ASSERT_TRUE(sim_->WaitForWritten("A", cycle));
    WaitWriterIdle(*context.DevTable[0]);
  }
  EXPECT_EQ(log_.Count(" BaudRate=3000000", 3), 3);
  EXPECT_EQ(context.DevTable[0]->BaudRate(), 3000000);
  EXPECT_EQ(sim_->BaudRateOf("A"), 3000000u);
  const auto frames = sim_->Written("A");
  EXPECT_EQ(Hex(frames[2]), "3A 03 01 01 00 01 0A");

  DevTestAccess::SetBaudConfirmed(*context.DevTable[0],
                                  true);  // as the first identification packet does
  Cycle();
  Cycle();
  EXPECT_EQ(log_.Count(" BaudRate=3000000", 3), 3);
  int baud_calls = 0;
  for (const auto& call : sim_->CallLog("A")) baud_calls += call == "SetBaudRate(3000000)" ? 1 : 0;
  EXPECT_EQ(baud_calls, 3);
  MutexLock hold(context.DevTable[0]->BufferLock());
  EXPECT_FALSE(DevTestAccess::WriteBuffers(*context.DevTable[0])[0]);  // nothing queued
  EXPECT_EQ(sim_->Written("A").size(), 3u);
}

TEST_F(RegistryTest, ARefusedIdentificationRequestIsDropped) {
  Attach({"A"});
  ASSERT_TRUE(sim_->WaitForWritten("A", 1));
  Dev& dev = *context.DevTable[0];
  WaitWriterIdle(dev);
  {
    MutexLock hold(dev.BufferLock());
    for (auto& slot : DevTestAccess::WriteBuffers(dev)) {
      slot = std::make_unique<CommandBlock>(CommandBlock{9, 0});
    }
  }
  Cycle();  // the address build shows that the refused block is released
  EXPECT_EQ(log_.Count("WR_BUFFERS is exceeded", 0), 1);
}

// A USB reset brings a converter back as a new port within one cycle; a swap puts another one in
// its place.  The count stays equal in both, and still the old Dev must go and the new converter
// be attached, or the dead port would stay listed and keep receiving commands.
TEST_F(RegistryTest, AConverterGoneAndBackWithinOneCycleIsDetachedAndAttachedAnew) {
  struct Case {
    const char* name;
    const char* replacement;
  };
  for (const Case& c : {Case{"unplugged and plugged again", "A"}, Case{"swapped", "B"}}) {
    SCOPED_TRACE(c.name);
    Attach({"A", "K"});
    const FT_HANDLE old_handle = context.DevTable[0]->Handle();
    const FT_HANDLE kept = context.DevTable[1]->Handle();
    sim_->Unplug("A");
    sim_->Plug(c.replacement);
    log_.Clear();
    context.changes.SensorListChanged = false;
    Cycle();
    EXPECT_EQ(Occurrences(log_.Console(), "was=2, now=2\n"), 1);
    EXPECT_EQ(log_.Count("del dev3", 0), 1);
    EXPECT_EQ(log_.Count("new ftdi", 0), 1);
    // The new Dev is attached before the old one's slot is emptied, so it takes the next slot.
    EXPECT_EQ(SerialIn(context, 0), "");
    ASSERT_EQ(SerialIn(context, 2), c.replacement);
    EXPECT_NE(context.DevTable[2]->Handle(), old_handle);
    EXPECT_EQ(context.DevTable[2]->Handle(), sim_->HandleOf(c.replacement));
    EXPECT_EQ(context.DevTable[1]->Handle(), kept);
    EXPECT_EQ(context.AttachedCount, 2);
    // The identification request goes to the new port.
    EXPECT_TRUE(sim_->WaitForWritten(c.replacement, 1));

    DetachAllDevices(context);
    sim_->Unplug(c.replacement);
    sim_->Unplug("K");
  }
}

TEST_F(RegistryTest, ACycleWithTheSameConvertersChangesAndLogsNothing) {
  Attach({"A", "B"});
  Dev* const a = context.DevTable[0].get();
  Dev* const b = context.DevTable[1].get();
  log_.Clear();
  context.changes.SensorListChanged = false;
  Cycle();
  EXPECT_EQ(log_.Console().find("was="), std::string::npos);
  EXPECT_EQ(log_.CountPrefix(" ftHandle="), 0);
  EXPECT_EQ(log_.Count("new ftdi", 0), 0);
  EXPECT_EQ(context.DevTable[0].get(), a);
  EXPECT_EQ(context.DevTable[1].get(), b);
  EXPECT_FALSE(context.changes.SensorListChanged);
}

TEST_F(RegistryTest, FailingEnumerationCallsChangeNothing) {
  Attach({"A"});
  sim_->Plug("B");
  sim_->SetFailure(SimCall::kGetDeviceInfoList, FT_IO_ERROR);
  Cycle();
  EXPECT_EQ(Occupied(), 1);
  EXPECT_EQ(context.AttachedCount, 1);
  sim_->ClearFailures();
  sim_->SetFailure(SimCall::kCreateDeviceInfoList, FT_IO_ERROR);
  log_.Clear();
  Cycle();
  EXPECT_EQ(log_.Console().find("was="), std::string::npos);
  EXPECT_EQ(context.AttachedCount, 1);
  EXPECT_EQ(log_.CountPrefix(" BaudRate="), 1);  // the identification request still goes out
}

TEST_F(RegistryTest, DetachAllDevicesClosesEveryConverter) {
  Attach({"A", "B"});
  DetachAllDevices(context);
  EXPECT_EQ(Occupied(), 0);
  EXPECT_EQ(context.AttachedCount, 0);
  EXPECT_FALSE(sim_->IsOpen("A"));
  EXPECT_FALSE(sim_->IsOpen("B"));
  EXPECT_EQ(log_.Count("DEV Terminated", 4), 2);
}

}  // namespace
}  // namespace acqd
