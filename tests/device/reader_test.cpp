// rd_thread on the simulated bus: reads, traces, frames and dispatches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/dev.h"
#include "device/ftd2xx_calls.h"
#include "protocol/wire_format.h"
#include "device_fixtures.h"
#include "test_support.h"

namespace acqd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FrameRecorder;
using test::Hex;
using test::LogCapture;
using test::OpenSimDev;
using test::ScopedSimBackend;
using test::ScopedWorkDir;
using test::WaitUntil;
using test::WaitWriterIdle;

// The serial that every reader test opens.
constexpr const char* kSerial = "FT000001";

// Defaults the sequence to 7, which is why traced frames begin "3A 7"; tests that need frames to
// differ pass 8 and 9.
Bytes Frame(std::uint8_t type, const Bytes& payload, std::uint8_t sequence = 7) {
  return test::Frame(type, payload, sequence);
}

class ReaderTest : public ::testing::Test {
 protected:
  // Sets the tap so that every dispatched frame lands in the recorder, and keeps byte traces short
  // unless a test widens them.
  ReaderTest() {
    context.tap = &frames_;
    context.trace.PacketsTrace = 0;  // tests that look at the trace switch it on
    context.trace.BytesTrace = 64;
  }
  // Puts both trace switches back to their defaults.
  ~ReaderTest() override {
    context.trace.PacketsTrace = TraceSwitches::kDefaultPacketsTrace;
    context.trace.BytesTrace = TraceSwitches::kDefaultBytesTrace;
  }
  // Collects the read traces, meaning the entries that start with "From UIN "; rfind with position
  // 0 is a prefix test.
  std::vector<std::string> ReadTraces() const {
    std::vector<std::string> traces;
    for (const auto& entry : log_.Entries()) {
      if (entry.text.rfind("From UIN ", 0) == 0) traces.push_back(entry.text);
    }
    return traces;
  }
  // Feeds `bytes` and waits until the reader has dispatched `frames` frames in all.
  void FeedAndWait(const Bytes& bytes, std::size_t frames) {
    ASSERT_TRUE(sim_->Feed(kSerial, bytes));
    ASSERT_TRUE(frames_.WaitForCount(frames));
  }

  ScopedWorkDir dir_;
  LogCapture log_;
  FrameRecorder frames_;
  ScopedSimBackend sim_;
  test::DevShared context;  // its Devs go before the bus
};

TEST_F(ReaderTest, ReceivedFramesReachThePacketHandlerInOrder) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  const Bytes first = Frame(0x01, {0x10, 0x20});
  const Bytes second = Frame(0x41, {0x30}, 8);
  // The two bytes before the first start byte are noise and must not appear in any dispatched
  // frame.
  Bytes noise_and_two{0x55, 0x66};
  noise_and_two.insert(noise_and_two.end(), first.begin(), first.end());
  noise_and_two.insert(noise_and_two.end(), second.begin(), second.end());
  FeedAndWait(noise_and_two, 2);
  const auto frames = frames_.Frames();
  // The recorder notes which Dev dispatched each frame.
  EXPECT_EQ(frames[0].dev, dev.get());
  EXPECT_EQ(Hex(frames[0].bytes), Hex(first));
  EXPECT_EQ(Hex(frames[1].bytes), Hex(second));

  // A frame split over two arrivals goes out once it is whole.
  const Bytes third = Frame(0x41, {1, 2, 3, 4}, 9);
  ASSERT_TRUE(sim_->Feed(kSerial, Bytes(third.begin(), third.begin() + 5)));
  // Waiting until nothing is pending ensures the reader has consumed the first five bytes, so the
  // frame really spans two reads.
  ASSERT_TRUE(WaitUntil([&] { return sim_->PendingRx(kSerial) == 0; }));
  // The 3 is the total number of frames dispatched so far, not a count for this feed alone.
  FeedAndWait(Bytes(third.begin() + 5, third.end()), 3);
  EXPECT_EQ(Hex(frames_.Frames()[2].bytes), Hex(third));
}

TEST_F(ReaderTest, AFloodWithoutFramesIsCutToSixtyThousandBytesAndLogged) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // 60001 bytes is one more than the 60000-byte cap on held bytes.
  Bytes flood(60001, 0x00);
  flood[0] = ':';  // a start byte whose frame never completes keeps everything held
  ASSERT_TRUE(sim_->Feed(kSerial, flood));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("AllReceived>60000", 0) == 1; }));
  // After logging the overflow, the reader still drains everything the sim holds.
  ASSERT_TRUE(WaitUntil([&] { return sim_->PendingRx(kSerial) == 0; }));
  EXPECT_EQ(log_.Count("AllReceived>60000"), 1);
}

TEST_F(ReaderTest, TheTraceListsHeldBytesUnsignedUpToBytesTrace) {
  context.trace.PacketsTrace = 10;
  context.trace.BytesTrace = 3;
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // Nine bytes are fed, and 0x55 sits before the start byte. The trace counts all nine but lists
  // only the first three, in hex without leading zeros, so 0x07 prints as "7".
  FeedAndWait({0x55, 0x3A, 0x07, 0x41, 0x02, 0x11, 0xF2, 0x02, 0x0A}, 1);
  ASSERT_EQ(ReadTraces().size(), 1u);
  EXPECT_EQ(ReadTraces()[0], "From UIN 0-9 bytes: 55 3A 7 ");
  EXPECT_EQ(log_.CountPrefix("From UIN 0-9 bytes: "), 1);
  for (const auto& entry : log_.Entries()) {
    if (entry.text.rfind("From UIN ", 0) == 0) {
      EXPECT_EQ(entry.level, 1);
    }
  }
}

TEST_F(ReaderTest, TheTraceDumpsLeftoversOfEarlierReadsAndIsCutAtAWholeGroup) {
  context.trace.PacketsTrace = 10;
  context.trace.BytesTrace = 1000;
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  const Bytes frame = Frame(0xF1, {0xAB, 0xCD});
  // The first three bytes form an incomplete frame; they are traced once and then held.
  ASSERT_TRUE(sim_->Feed(kSerial, Bytes(frame.begin(), frame.begin() + 3)));
  ASSERT_TRUE(WaitUntil([&] { return ReadTraces().size() == 1; }));
  FeedAndWait(Bytes(frame.begin() + 3, frame.end()), 1);
  ASSERT_EQ(ReadTraces().size(), 2u);
  // The second trace lists all eight held bytes: the three left from the earlier read and the five
  // new ones.
  EXPECT_EQ(ReadTraces()[1], "From UIN 0-8 bytes: 3A 7 F1 2 AB CD 2 A ");

  // The 8-byte frame with a 2-byte payload shows 6 bytes of framing, so a 255-byte payload makes a
  // 261-byte frame.
  Bytes big = Frame(0x41, Bytes(255, 0xEE));
  FeedAndWait(big, 2);
  const std::string line = ReadTraces()[2];
  // Each listed byte takes up to three characters. A trace kept under 500 characters ends at a
  // group boundary, which the trailing "EE " confirms.
  EXPECT_LE(line.size(), 499u);
  EXPECT_GT(line.size(), 490u);
  EXPECT_EQ(line.substr(0, 34), "From UIN 0-261 bytes: 3A 7 41 FF E");
  EXPECT_EQ(line.substr(line.size() - 3), "EE ");
}

TEST_F(ReaderTest, TwoReadsAreTracedAfterEachWrittenFrameWhenPacketsTraceIsTwo) {
  context.trace.PacketsTrace = 2;
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  std::size_t dispatched = 0;
  // Feeds one frame and waits until the running total of dispatched frames goes up by one.
  const auto read_one = [&] { FeedAndWait(Frame(0x41, {1}), ++dispatched); };
  read_one();
  read_one();
  read_one();
  // With PacketsTrace at 2, only the first two of the three reads are traced.
  EXPECT_EQ(ReadTraces().size(), 2u);

  auto block = std::make_unique<CommandBlock>(CommandBlock{0x01, 1, 0});
  ASSERT_EQ(dev->DevSend(block), 0);
  ASSERT_TRUE(sim_->WaitForWritten(kSerial, 1));
  WaitWriterIdle(*dev);  // TracedReads is reset
  read_one();
  read_one();
  read_one();
  // The written frame restarts the count, so two of the next three reads are traced: 4 in all.
  EXPECT_EQ(ReadTraces().size(), 4u);
}

TEST_F(ReaderTest, AFailingReadIsLoggedWithTheHandleAndTheBytesAreReadLater) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  sim_->SetFailure(SimCall::kRead, FT_IO_ERROR, kSerial);
  const Bytes frame = Frame(0x41, {5});
  ASSERT_TRUE(sim_->Feed(kSerial, frame));
  char expected[64];
  std::snprintf(expected, sizeof expected, "From UIN 0x%x-Error FT_Read",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(dev->Handle())));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(expected, 1) == 1; }));
  // While reads fail, no frame is dispatched.
  EXPECT_EQ(frames_.Count(), 0u);
  sim_->ClearFailure(SimCall::kRead, kSerial);
  FeedAndWait(Frame(0x41, {6}, 8), 2);  // the next arrival reads both
  EXPECT_EQ(Hex(frames_.Frames()[0].bytes), Hex(frame));
}

TEST_F(ReaderTest, AHandlerFailureIsCaughtAndDropsEveryHeldByte) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // Makes the handler fail; the wait for one frame below shows that the first frame is still
  // recorded.
  frames_.ThrowFor(1);
  Bytes two = Frame(0x41, {1});
  const Bytes second = Frame(0x41, {2}, 8);
  two.insert(two.end(), second.begin(), second.end());
  FeedAndWait(two, 1);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Catch2", 0) == 1; }));
  FeedAndWait(Frame(0x41, {3}, 9), 2);
  // Index 4 is the first payload byte, after the start byte, the sequence, the type and the
  // payload size, as in the traced 3A 7 F1 2 AB CD.
  EXPECT_EQ(frames_.Frames()[1].bytes[4], 3);  // the second frame of the failed read was dropped
}

TEST_F(ReaderTest, OneReadTakesAtMost65000BytesAndTheRestAtTheNextArrival) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // One read takes kMaxRead bytes and leaves 1. Zeros hold no frame, so the held bytes pass the
  // 60000 cap and are logged.
  ASSERT_TRUE(sim_->Feed(kSerial, Bytes(FrameAssembler::kMaxRead + 1, 0x00)));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("AllReceived>60000", 0) == 1; }));
  EXPECT_EQ(sim_->PendingRx(kSerial), 1u);
  const Bytes frame = Frame(0x41, {7});
  // The next arrival reads the leftover byte together with the frame.
  FeedAndWait(frame, 1);
  EXPECT_EQ(Hex(frames_.Frames()[0].bytes), Hex(frame));
  EXPECT_EQ(sim_->PendingRx(kSerial), 0u);
}

// A converter that cannot tell what waits: the first failure of a streak is logged (a gone one,
// FT_IO_ERROR, the backend reports itself), the bytes wait, and reading resumes once it can tell.
TEST_F(ReaderTest, AFailingStatusIsLoggedOncePerStreakAndTheBytesWait) {
  // The third case repeats the first, showing that a new failure streak after the FT_IO_ERROR
  // streak logs again.
  const struct {
    FT_STATUS status;
    int lines;
  } cases[] = {{FT_OTHER_ERROR, 1}, {FT_IO_ERROR, 0}, {FT_OTHER_ERROR, 1}};
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  const Bytes frame = Frame(0x41, {1, 2});
  std::size_t frames = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    log_.Clear();
    sim_->SetFailure(SimCall::kGetStatus, c.status, kSerial);
    // There are two wake-ups per case but only one logged line: just the first failure of a streak
    // is reported.
    for (int wake = 0; wake < 2; ++wake) {
      const int calls = sim_->CallCount(SimCall::kGetStatus);
      ASSERT_TRUE(sim_->Feed(kSerial, frame));
      // A new FT_GetStatus call proves the reader woke for this feed.
      ASSERT_TRUE(WaitUntil([&] { return sim_->CallCount(SimCall::kGetStatus) > calls; }));
    }
    EXPECT_EQ(frames_.Frames().size(), frames);
    char line[96];
    std::snprintf(line, sizeof line, "From UIN 0x%x-Error FT_GetStatus (%s)",
                  HandleValue(dev->Handle()), FtStatusName(c.status).c_str());
    EXPECT_EQ(log_.Count(line, 1), c.lines);
    EXPECT_EQ(log_.CountPrefix("From UIN 0x"), c.lines);

    sim_->ClearFailure(SimCall::kGetStatus, kSerial);
    // The two frames fed during the failure and the one fed now are all read once the status
    // works: 2 + 1 = 3.
    frames += 3;
    FeedAndWait(frame, frames);
  }
}

}  // namespace
}  // namespace acqd
