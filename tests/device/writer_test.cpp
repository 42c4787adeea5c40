// The command queue and wr_thread, on the simulated bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/dev.h"
#include "device_fixtures.h"
#include "test_support.h"
#include "dev_access.h"

namespace acqd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Hex;
using test::LogCapture;
using test::OpenSimDev;
using test::ScopedSimBackend;
using test::ScopedWorkDir;
using test::WaitUntil;
using test::WaitWriterIdle;

// Serial of the one simulated converter every test opens; the simulator's record of written frames
// is looked up under it.
constexpr const char* kSerial = "FT000001";

// Hands DevSend a fresh heap copy of the block, since DevSend takes the owning pointer by
// reference; the tests below expect 0 once the command is queued and 1 when it is refused.
int Send(Dev& dev, const CommandBlock& command) {
  auto block = std::make_unique<CommandBlock>(command);
  return dev.DevSend(block);
}

class WriterTest : public ::testing::Test {
 protected:
  // The writer's per-frame trace lines, picked from the captured log by the prefix "To UIN "
  // (rfind at position 0 is a prefix test).
  std::vector<std::string> WriteTraces() const {
    std::vector<std::string> traces;
    for (const auto& entry : log_.Entries()) {
      if (entry.text.rfind("To UIN ", 0) == 0) traces.push_back(entry.text);
    }
    return traces;
  }
  // Hex text of the index-th frame written to kSerial; at() throws when fewer frames exist, so
  // callers first wait with WaitForWritten.
  std::string Frame(std::size_t index) const { return Hex(sim_->Written(kSerial).at(index)); }

  ScopedWorkDir dir_;
  LogCapture log_;
  ScopedSimBackend sim_;
  test::DevShared context;
};

TEST_F(WriterTest, TheIdentificationRequestBecomesItsSevenByteFrameAndIsTraced) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  ASSERT_EQ(Send(*dev, {1, 1, 0, 0}), 0);
  ASSERT_TRUE(sim_->WaitForWritten(kSerial, 1));
  WaitWriterIdle(*dev);
  // A frame is ':' (3A), the sequence number, the block's first L+2 bytes, L again and a line
  // feed; here L = 1 gives 1 + 6 = 7 bytes.
  EXPECT_EQ(Frame(0), "3A 01 01 01 00 01 0A");
  // Sequence 1 went to this frame, so the next one to be used is 2.
  EXPECT_EQ(DevTestAccess::TxSequence(*dev), 2);
  ASSERT_EQ(WriteTraces().size(), 1u);
  // The trace prints each byte in hex without leading zeros, each followed by a space; 7 is the
  // frame's byte count.
  EXPECT_EQ(WriteTraces()[0], "To UIN 0-7 bytes: 3A 1 1 1 0 1 A ");
  EXPECT_EQ(log_.Count("To UIN 0-7 bytes: 3A 1 1 1 0 1 A ", 1), 1);
  EXPECT_NE(log_.Console().find("wr_thread started\n"), std::string::npos);
}

TEST_F(WriterTest, FramesCarryCodeLengthPayloadLengthAndLineFeed) {
  struct Case {
    CommandBlock block;
    std::string frame;  // without the leading "3A 01"
  };
  // Code 0x20, L = 200 and 200 payload bytes make 202 bytes, so every byte is sent and the
  // repeated length is C8.
  CommandBlock long_block(202);
  long_block[0] = 0x20;
  long_block[1] = 200;
  for (std::size_t i = 2; i < long_block.size(); ++i) long_block[i] = static_cast<std::uint8_t>(i);
  const std::vector<Case> cases = {
      {{0x05, 0}, "05 00 00 0A"},                       // L = 0: 6 bytes
      {{0x02, 1, 0x09, 0xEE, 0xEE}, "02 01 09 01 0A"},  // bytes past L+2 are not sent
      {long_block, Hex(long_block) + " C8 0A"},         // L = 200: 206 bytes
  };
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(Send(*dev, cases[i].block), 0);
    ASSERT_TRUE(sim_->WaitForWritten(kSerial, i + 1));
    // Each case is the next frame on the same device, so case i carries sequence i + 1 after the
    // ':'.
    const std::string sequence = Hex(Bytes{':', static_cast<std::uint8_t>(i + 1)});
    EXPECT_EQ(Frame(i), sequence + " " + cases[i].frame) << "case " << i;
  }
  // 206 = ':' + sequence + code + length + 200 payload bytes + repeated length + line feed.
  EXPECT_EQ(sim_->Written(kSerial)[2].size(), 206u);
}

TEST_F(WriterTest, TheTraceShowsBytesAsSignedAndCutsTheLongestFrameAtAWholeGroup) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // 0x80 and 0xFF are traced as sign-extended 32-bit values (FFFFFF80, FFFFFFFF) while 0x7F stays
  // 7F; the frame is L + 6 = 8 bytes.
  ASSERT_EQ(Send(*dev, {0x7F, 2, 0x80, 0xFF}), 0);
  ASSERT_TRUE(WaitUntil([&] { return WriteTraces().size() == 1; }));
  WaitWriterIdle(
      *dev);  // a second command sent before the writer waits again would share its wake-up
  // L = 255 is the largest a length byte holds, so this 257-byte block makes the longest frame,
  // 255 + 6 = 261 bytes.
  CommandBlock longest(257, 0xAB);
  longest[0] = 0x41;
  longest[1] = 255;
  ASSERT_EQ(Send(*dev, longest), 0);
  ASSERT_TRUE(WaitUntil([&] { return WriteTraces().size() == 2; }));
  EXPECT_EQ(WriteTraces()[0], "To UIN 0-8 bytes: 3A 1 7F 2 FFFFFF80 FFFFFFFF 2 A ");

  const std::string line = WriteTraces()[1];
  EXPECT_EQ(sim_->Written(kSerial)[1].size(), 261u);
  // The full trace would not fit in 999 characters, so it is cut: each 0xAB payload byte takes a
  // nine-character group "FFFFFFAB ", and a length above 990 means less than one group's room went
  // unused.
  EXPECT_LE(line.size(), 999u);
  EXPECT_GT(line.size(), 990u);  // filled up to the last group that fits
  // The head of the trace: sequence 2, code 41, the length 255 shown as FFFFFFFF, then the first
  // payload byte.
  const std::string prefix = "To UIN 0-261 bytes: 3A 2 41 FFFFFFFF FFFFFFAB ";
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.substr(line.size() - 9), "FFFFFFAB ");  // no half group at the end
}

TEST_F(WriterTest, TheSequenceRunsFromOneTo254AndStartsAgainAtOne) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // 255 frames: the first 254 carry sequences 1 to 254 and the 255th wraps to 1, so neither 0 nor
  // 255 appears.
  for (std::size_t i = 0; i < 255; ++i) {
    ASSERT_EQ(Send(*dev, {0x10, 0}), 0);
    ASSERT_TRUE(sim_->WaitForWritten(kSerial, i + 1));
  }
  const auto frames = sim_->Written(kSerial);
  // Byte 1 of each frame is its sequence number, right after the ':'.
  for (std::size_t i = 0; i < 254; ++i) ASSERT_EQ(frames[i][1], i + 1);
  EXPECT_EQ(frames[254][1], 1);
}

TEST_F(WriterTest, AFullQueueRefusesTheEleventhCommandAndTakesOneAgainAfterAWrite) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  {
    // Ten commands queued while the writer is not woken (as a producer filling the queue in
    // place would leave them).
    MutexLock hold(dev->BufferLock());
    // Slot i gets code i directly under the buffer lock, which fills every slot without waking the
    // writer.
    for (int i = 0; i < WR_BUFFERS; ++i) {
      DevTestAccess::WriteBuffers(*dev)[i] =
          std::make_unique<CommandBlock>(CommandBlock{static_cast<std::uint8_t>(i), 0});
    }
  }
  auto refused = std::make_unique<CommandBlock>(CommandBlock{0x55, 0});
  // With every slot taken DevSend returns 1, logs the overflow once and leaves the block with the
  // caller.
  EXPECT_EQ(dev->DevSend(refused), 1);
  EXPECT_EQ(log_.Count("WR_BUFFERS is exceeded", 0), 1);
  ASSERT_TRUE(refused);  // still the caller's
  EXPECT_EQ((*refused)[0], 0x55);

  DevTestAccess::WakeWriter(*dev);  // one wake-up: one write, the oldest
  ASSERT_TRUE(sim_->WaitForWritten(kSerial, 1));
  WaitWriterIdle(*dev);
  EXPECT_EQ(Send(*dev, {0x66, 0}), 0);  // into slot 9, behind the nine still queued
  // Each wake-up writes exactly one command, the oldest queued; the Send above woke the writer for
  // frame 2, and the loop wakes it for frames 3 to 11 but not after the last, when nothing is
  // left.
  for (std::size_t written = 2; written <= 11; ++written) {
    ASSERT_TRUE(sim_->WaitForWritten(kSerial, written));
    WaitWriterIdle(*dev);
    if (written < 11) DevTestAccess::WakeWriter(*dev);
  }
  std::vector<int> codes;
  // Byte 2 of a frame is the command code, so the codes show the write order: the slots in order,
  // the late command last.
  for (const auto& frame : sim_->Written(kSerial)) codes.push_back(frame[2]);
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x66}));
}

TEST_F(WriterTest, AFailingWriteReleasesTheCommandAdvancesTheSequenceAndReopensTheTrace) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // A nonzero traced-read count, which the failing write must reset to 0.
  DevTestAccess::SetTracedReads(*dev, 5);
  sim_->SetFailure(SimCall::kWrite, FT_IO_ERROR, kSerial);
  ASSERT_EQ(Send(*dev, {0x01, 1, 0}), 0);
  ASSERT_TRUE(WaitUntil([&] { return WriteTraces().size() == 1; }));
  WaitWriterIdle(*dev);
  EXPECT_NE(log_.Console().find("FT_Write is not OK\n"), std::string::npos);
  // The trace is written even for the failed write; its count says 0 bytes while the frame bytes
  // are still listed.
  EXPECT_EQ(WriteTraces()[0], "To UIN 0-0 bytes: 3A 1 1 1 0 1 A ");
  EXPECT_EQ(dev->TracedReads(), 0);
  // The failed frame still used sequence 1, so the next frame below goes out as sequence 2.
  EXPECT_EQ(DevTestAccess::TxSequence(*dev), 2);
  {
    MutexLock hold(dev->BufferLock());
    EXPECT_FALSE(DevTestAccess::WriteBuffers(*dev)[0]);  // released, not retried
  }
  sim_->ClearFailure(SimCall::kWrite, kSerial);
  ASSERT_EQ(Send(*dev, {0x02, 0}), 0);
  ASSERT_TRUE(sim_->WaitForWritten(kSerial, 1));
  EXPECT_EQ(Frame(0), "3A 02 02 00 00 0A");
}

TEST_F(WriterTest, ABlockShorterThanItsLengthIsNotSentButLoggedAndReleased) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  // An empty block, one with no length byte, and one whose L = 5 needs 7 bytes but has 6: each is
  // shorter than L + 2.
  const std::vector<CommandBlock> short_blocks = {{}, {0x01}, {0x01, 5, 0, 0, 0, 0}};
  for (const auto& block : short_blocks) {
    ASSERT_EQ(Send(*dev, block), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("Command block is too short", 0) >= 1; }));
    WaitWriterIdle(*dev);
    // Clearing the log lets the next pass wait for its own message; the lock below is released at
    // the end of each pass, before the next Send.
    log_.Clear();
    MutexLock hold(dev->BufferLock());
    EXPECT_FALSE(DevTestAccess::WriteBuffers(*dev)[0]);
  }
  EXPECT_TRUE(sim_->Written(kSerial).empty());
  EXPECT_TRUE(WriteTraces().empty());
  ASSERT_EQ(Send(*dev, {0x03, 0}), 0);
  ASSERT_TRUE(sim_->WaitForWritten(kSerial, 1));
  EXPECT_EQ(Frame(0), "3A 01 03 00 00 0A");  // the short blocks took no sequence number
}

TEST_F(WriterTest, ANullBlockIsRefusedWithoutTakingASlot) {
  auto dev = OpenSimDev(context.Link(), *sim_, kSerial);
  std::unique_ptr<CommandBlock> none;
  // A null pointer is refused with 1 before any slot is taken, so slot 0 stays empty.
  EXPECT_EQ(dev->DevSend(none), 1);
  MutexLock hold(dev->BufferLock());
  EXPECT_FALSE(DevTestAccess::WriteBuffers(*dev)[0]);
}

}  // namespace
}  // namespace acqd
