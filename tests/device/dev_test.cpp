// Opening, configuring and tearing down a Dev on the simulated bus.
#include "device/dev.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device/ftd2xx_calls.h"
#include "dev_access.h"
#include "device_fixtures.h"
#include "test_support.h"

namespace acqd {
namespace {

using Strings = std::vector<std::string>;
using test::LogCapture;
using test::OpenSimDev;
using test::ScopedSimBackend;
using test::ScopedWorkDir;
using test::WaitWriterIdle;

// The serial that every single-converter test plugs and opens; tests that inject failures build
// their own serials so that each case gets a fresh converter and its own call log.
constexpr const char* kSerial = "FT000001";

// The calls DevInit makes on the simulated converter, in the order the sim's call log records
// them; failure cases compare against a prefix of it, and teardown appends "Close".
const Strings kOpenSequence = {
    "OpenEx",
    "SetLowLatency",
    "ResetDevice",
    "SetDataCharacteristics(8,0,0)",
    "SetFlowControl(256,0,0)",
    "SetTimeouts(1000,1000)",
    "Purge(3)",
    "SetEventNotification(1)",
};

// Formats a handle the way DevInit logs it: a handle whose pointer value is 0x10 gives "
// Handle=0x10\n", and a null handle gives " Handle=0x0\n". The value is narrowed to unsigned to
// match the %x print.
std::string HandleLine(FT_HANDLE handle) {
  char text[64];
  std::snprintf(text, sizeof text, " Handle=0x%x\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
  return text;
}

// Links a Dev to the shared context and sets its serial without calling DevInit, so a test can
// inject failures first or tear down a Dev that was never initialised.
std::unique_ptr<Dev> NewDev(test::DevShared& shared, const char* serial) {
  auto dev = std::make_unique<Dev>(shared.Link());
  dev->SetSerialNumber(serial);
  return dev;
}

// Members are destroyed in reverse order: the context goes first, then the simulated bus, the log
// capture and the work directory.
class DevTest : public ::testing::Test {
 protected:
  ScopedWorkDir dir_;
  LogCapture log_;
  ScopedSimBackend sim_;
  test::DevShared context;
};

// The registry hands over the record's serial as it stands (up to 16 bytes, not always
// terminated); the Dev keeps at most 29 bytes and always terminates them.
TEST(DevSerialNumberTest, KeepsAtMost29BytesAndTerminates) {
  // Longer than the 29-byte cap: 35 bytes go in and 29 come out.
  const std::string thirty_five(35, 'S');
  // A full 16-byte record with no terminator; passing it as a string_view with an explicit size
  // keeps the test from reading past it.
  const char unterminated[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  const struct {
    std::string_view given;
    std::string kept;
  } cases[] = {
      {"FT12AB", "FT12AB"},
      {"", ""},
      {std::string_view(unterminated, sizeof unterminated), "ABCDEFGHIJKLMNOP"},
      {thirty_five, std::string(29, 'S')},
  };
  test::DevShared shared;
  for (const auto& c : cases) {
    Dev dev(shared.Link());
    // The first serial is 30 bytes long, so the empty case only yields "" if each call replaces
    // the whole earlier value and leaves none of its bytes behind.
    dev.SetSerialNumber("previous serial that is longer");
    dev.SetSerialNumber(c.given);
    // The std::string conversion stops at the first terminator, so this checks both the kept bytes
    // and that a terminator follows them.
    EXPECT_EQ(std::string(dev.SerialNumber()), c.kept) << "given " << c.given.size() << " bytes";
  }
}

TEST_F(DevTest, DevInitOpensAndConfiguresInOrderAndTeardownClosesAndJoins) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  EXPECT_EQ(sim_->CallLog(kSerial), kOpenSequence);
  EXPECT_EQ(dev->Handle(), sim_->HandleOf(kSerial));
  // DevInit logs exactly one handle line, and that line carries the sim's handle.
  EXPECT_EQ(log_.Count(HandleLine(dev->Handle()), 3), 1);
  EXPECT_EQ(DevTestAccess::TxSequence(*dev), 1);
  EXPECT_EQ(dev->BaudRate(), 115200);  // DevInit sets no baud rate

  // Destroying the Dev is its teardown: it must close the converter and end both threads before
  // the checks below run.
  dev.reset();
  Strings closed = kOpenSequence;
  closed.push_back("Close");
  EXPECT_EQ(sim_->CallLog(kSerial), closed);
  EXPECT_FALSE(sim_->IsOpen(kSerial));
  EXPECT_EQ(log_.Count("DEV Terminated", 4), 1);
  EXPECT_EQ(log_.Count("wr_thread terminated", 0), 1);
  EXPECT_EQ(log_.Count("rd_thread started", 4), 1);
  EXPECT_EQ(log_.Count("rd_thread terminated", 4), 1);
  // DEV Terminated comes after both threads have ended.
  const Strings messages = log_.Messages();
  EXPECT_EQ(messages.back(), "DEV Terminated");
}

TEST_F(DevTest, AFailingConfigurationStepEndsDevInitWithItsStatus) {
  struct Case {
    SimCall call;
    std::size_t calls_made;  // entries of the open sequence made, the failing one included
  };
  // Each count is the failing call's 1-based position in kOpenSequence. SetLowLatency (position 2)
  // is left out because its failure does not end DevInit, as the latency test shows.
  const std::vector<Case> cases = {
      {SimCall::kOpenEx, 1},
      {SimCall::kResetDevice, 3},
      {SimCall::kSetDataCharacteristics, 4},
      {SimCall::kSetFlowControl, 5},
      {SimCall::kSetTimeouts, 6},
      {SimCall::kPurge, 7},
      {SimCall::kSetEventNotification, 8},
  };
  // The status is incremented before each case, so the cases fail with 41, 42 and so on. Distinct
  // values prove that DevInit returns the failing step's own status.
  FT_STATUS status = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(SimCallName(c.call));
    // A serial per case gives each case its own converter and call log.
    const std::string serial = std::string("FAIL-") + SimCallName(c.call);
    sim_->Plug(serial);
    sim_->SetFailure(c.call, ++status, serial);
    auto dev = NewDev(context, serial.c_str());
    EXPECT_EQ(dev->DevInit(), status);
    dev.reset();
    Strings expected(kOpenSequence.begin(), kOpenSequence.begin() + c.calls_made);
    // A failed OpenEx leaves nothing open, so no Close follows it; every later failure is followed
    // by Close at teardown.
    if (c.call != SimCall::kOpenEx) expected.push_back("Close");
    EXPECT_EQ(sim_->CallLog(serial), expected);
    EXPECT_FALSE(sim_->IsOpen(serial));
  }
  // One termination line per case shows that teardown runs in full even after DevInit failed.
  EXPECT_EQ(log_.Count("DEV Terminated", 4), static_cast<int>(cases.size()));
}

// Every simulated sensor sits on a pseudo-terminal, which has no latency timer: the converter is
// used anyway, and nothing is said.
TEST_F(DevTest, AConverterWhoseLatencyCannotBeLoweredIsUsedAnyway) {
  sim_->Plug(kSerial);
  sim_->SetFailure(SimCall::kSetLowLatency, FT_OTHER_ERROR, kSerial);
  auto dev = NewDev(context, kSerial);
  EXPECT_EQ(dev->DevInit(), FT_OK);
  EXPECT_EQ(sim_->CallLog(kSerial), kOpenSequence);
  // No line with this prefix means the latency failure is neither logged nor treated as fatal.
  EXPECT_EQ(log_.CountPrefix("Converter FT000001: "), 0);
}

// A converter gone (FT_IO_ERROR) was reported when it went; a close that fails otherwise is news.
TEST_F(DevTest, AFailingCloseIsLoggedUnlessTheConverterIsGone) {
  const struct {
    FT_STATUS status;
    int lines;
  } cases[] = {{FT_OTHER_ERROR, 1}, {FT_IO_ERROR, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Building the serial from the status number gives each case a fresh converter.
    const std::string serial = "CLOSE-" + std::to_string(c.status);
    auto dev = OpenSimDev(context.Link(), *sim_, serial);
    // Set after opening, so only the teardown close fails.
    sim_->SetFailure(SimCall::kClose, c.status, serial);
    dev.reset();
    // Even an FT_Close that returns an error leaves the converter closed.
    EXPECT_FALSE(sim_->IsOpen(serial));
    EXPECT_EQ(
        log_.Count("Converter " + serial + ": FT_Close failed (" + FtStatusName(c.status) + ")", 1),
        c.lines);
  }
}

TEST_F(DevTest, AnUnopenableSerialLogsANullHandleAndTeardownStillCloses) {
  auto dev = NewDev(context, "NOT-THERE");
  EXPECT_EQ(dev->DevInit(), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(dev->Handle(), nullptr);
  // The handle line is still logged, and it shows 0 for the null handle.
  EXPECT_EQ(log_.Count(" Handle=0x0\n", 3), 1);
  dev.reset();                                     // ends both waiting threads
  EXPECT_EQ(sim_->CallCount(SimCall::kClose), 1);  // called; its invalid-handle status is no news
  EXPECT_EQ(log_.CountPrefix("Converter NOT-THERE: "), 0);
  EXPECT_EQ(log_.Count("wr_thread terminated", 0), 1);
  EXPECT_EQ(log_.Count("rd_thread terminated", 4), 1);
  EXPECT_EQ(log_.Count("DEV Terminated", 4), 1);
}

TEST_F(DevTest, ADevThatWasNeverInitialisedTearsDownWithoutThreads) {
  auto dev = NewDev(context, kSerial);
  dev.reset();
  EXPECT_EQ(log_.Count("DEV Terminated", 4), 1);
  // With no DevInit no threads ran, so teardown logs its own end but no thread endings.
  EXPECT_EQ(log_.Count("wr_thread terminated"), 0);
  EXPECT_EQ(log_.Count("rd_thread terminated"), 0);
}

TEST_F(DevTest, TeardownWritesAtMostTheOldestQueuedCommandAndReleasesTheRest) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  {
    // Holding the buffer lock while filling the slots keeps the writer thread from seeing a
    // half-filled queue.
    MutexLock hold(dev->BufferLock());
    // Codes 1, 2 and 3 go into slots 0, 1 and 2, so slot 0 holds the oldest block.
    for (std::uint8_t code = 1; code <= 3; ++code) {
      DevTestAccess::WriteBuffers(*dev)[code - 1] =
          std::make_unique<CommandBlock>(CommandBlock{code, 0});
    }
  }
  dev.reset();  // the address build checks that the unwritten blocks are released
  const auto written = sim_->Written(kSerial);
  // Teardown races the writer: either nothing was written or a single block was.
  ASSERT_LE(written.size(), 1u);
  if (!written.empty()) {
    // Byte 2 of a written frame, after the start byte and the sequence byte, carries the block's
    // code.
    EXPECT_EQ(written[0][2], 1);  // the oldest
  }
  EXPECT_EQ(log_.Count("DEV Terminated", 4), 1);
}

TEST_F(DevTest, TeardownWakesAWriterBlockedInWriteAndJoinsIt) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  sim_->BlockWrites(kSerial, true);
  auto block = std::make_unique<CommandBlock>(CommandBlock{0x01, 1, 0});
  ASSERT_EQ(dev->DevSend(block), 0);
  // The test waits until the writer is actually inside the blocked FT_Write; otherwise teardown
  // could win the race and never exercise the wake-up.
  ASSERT_TRUE(test::WaitUntil([&] { return sim_->BlockedWrites(kSerial) == 1; }));
  // Closing the converter, not the write time-out, ends the blocked write: it fails, where a
  // time-out would report success with 0 bytes.
  dev.reset();
  // This line shows that the interrupted write returned a failure status.
  EXPECT_NE(log_.Console().find("FT_Write is not OK\n"), std::string::npos);
  // The write is still traced, with 0 bytes sent.
  EXPECT_EQ(log_.CountPrefix("To UIN 0-0 bytes: "), 1);
  EXPECT_EQ(log_.Count("wr_thread terminated", 0), 1);
  EXPECT_TRUE(sim_->Written(kSerial).empty());
}

TEST_F(DevTest, ABlockedWriteEndsAtItsTimeOutWithNothingWritten) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  sim_->BlockWrites(kSerial, true);
  auto block = std::make_unique<CommandBlock>(CommandBlock{0x01, 0});
  ASSERT_EQ(dev->DevSend(block), 0);
  // With no teardown, only the simulated write time-out can end the write, so waiting for its
  // trace line waits for that time-out.
  ASSERT_TRUE(test::WaitUntil([&] { return log_.CountPrefix("To UIN ") == 1; }));
  WaitWriterIdle(*dev);
  // The trace reports 0 bytes sent but still lists the frame that was meant to go out.
  EXPECT_EQ(log_.CountPrefix("To UIN 0-0 bytes: 3A 1 1 0 0 A "), 1);
  EXPECT_EQ(log_.Console().find("FT_Write is not OK"), std::string::npos);  // a short write
}

}  // namespace
}  // namespace acqd
