#include "protocol/wire_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace acqd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Hex;

// A frame as the sensor sends it: ':' sequence type L payload L '\n'.
Bytes Frame(std::uint8_t type, const Bytes& payload, std::uint8_t sequence = 7) {
  return test::Frame(type, payload, sequence);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Drives a FrameAssembler the way the reader does, one read at a time.
class Framing {
 public:
  Framing()
      : framer_([this](const std::uint8_t* frame) {
          frames_.emplace_back(frame, frame + frame[3] + 6);
        }) {}

  // One read of `bytes`: prepare, copy, commit, process.
  void Read(const Bytes& bytes) {
    std::uint8_t* into = framer_.PrepareRead(bytes.size());
    std::memcpy(into, bytes.data(), bytes.size());
    if (framer_.CommitRead(bytes.size())) ++cuts_;
    framer_.Process();
  }

  std::string Held() const {
    return Hex(Bytes(framer_.Held(), framer_.Held() + framer_.HeldCount()));
  }
  std::vector<std::string> Frames() const {
    std::vector<std::string> texts;
    for (const auto& frame : frames_) texts.push_back(Hex(frame));
    return texts;
  }

  FrameAssembler& framer() { return framer_; }
  // Reads after which the held bytes were cut to kMaxHeld.
  int Cuts() const { return cuts_; }

 private:
  std::vector<Bytes> frames_;
  int cuts_ = 0;
  FrameAssembler framer_;
};

using Strings = std::vector<std::string>;

TEST(FrameAssemblerTest, NoiseBeforeAFrameIsDroppedAndTheFrameDispatched) {
  Framing framing;
  framing.Read({0x55, 0x3A, 0x07, 0x41, 0x02, 0x11, 0x22, 0x02, 0x0A});
  EXPECT_EQ(framing.Frames(), Strings{"3A 07 41 02 11 22 02 0A"});
  EXPECT_EQ(framing.Held(), "");
}

TEST(FrameAssemblerTest, AFrameSplitOverTwoReadsIsHeldAndThenDispatched) {
  Framing framing;
  const Bytes frame = Frame(0x41, {1, 2, 3, 4, 5});
  framing.Read(Bytes(frame.begin(), frame.begin() + 7));
  EXPECT_TRUE(framing.Frames().empty());
  EXPECT_EQ(framing.Held(), Hex(Bytes(frame.begin(), frame.begin() + 7)));
  framing.Read(Bytes(frame.begin() + 7, frame.end()));
  EXPECT_EQ(framing.Frames(), Strings{Hex(frame)});
  EXPECT_EQ(framing.Held(), "");
}

TEST(FrameAssemblerTest, TwoFramesAndFourBytesOfAThirdLeaveTheFourBytesAtTheFront) {
  Framing framing;
  const Bytes first = Frame(0x01, {0xAA});
  const Bytes second = Frame(0x41, {0xBB, 0xCC}, 8);
  const Bytes third = Frame(0x41, {0xDD, 0xEE, 0xFF}, 9);
  framing.Read(Join({first, second, Bytes(third.begin(), third.begin() + 4)}));
  EXPECT_EQ(framing.Frames(), (Strings{Hex(first), Hex(second)}));
  EXPECT_EQ(framing.Held(), "3A 09 41 03");
  framing.Read(Bytes(third.begin() + 4, third.end()));
  EXPECT_EQ(framing.Frames().back(), Hex(third));
  EXPECT_EQ(framing.Held(), "");
}

TEST(FrameAssemblerTest, ABadTrailingLengthIsSteppedOverAndAValidFrameBehindItFound) {
  Framing framing;
  Bytes bad = Frame(0x41, {1, 2});
  bad[6] = 3;  // byte 4+L differs from byte 3
  const Bytes good = Frame(0x41, {9}, 8);
  framing.Read(Join({bad, good}));
  EXPECT_EQ(framing.Frames(), Strings{Hex(good)});
  EXPECT_EQ(framing.Held(), "");  // the bad frame's bytes go with the compaction
}

TEST(FrameAssemblerTest, AMissingLineFeedIsNotAFrame) {
  Framing framing;
  Bytes bad = Frame(0x41, {1, 2});
  bad[7] = 0x0D;
  framing.Read(bad);
  EXPECT_TRUE(framing.Frames().empty());
  // Nothing dispatched; the ':' and the bytes up to the last five were stepped over and dropped,
  // the last five are too few to be scanned yet.
  EXPECT_EQ(framing.Held(), "02 01 02 02 0D");
}

TEST(FrameAssemblerTest, HeldBytesWithoutAnyColonAreAllDropped) {
  Framing framing;
  framing.Read({0x01, 0x02, 0x0A, 0x55, 0x66, 0x77, 0x88});
  EXPECT_TRUE(framing.Frames().empty());
  EXPECT_EQ(framing.Held(), "");
}

TEST(FrameAssemblerTest, AStrayColonHoldsCompleteFramesBackUntilItsSupposedEndArrives) {
  Framing framing;
  // A stray ':' whose length byte (0x14 = 20) points 25 bytes on, then two complete frames.
  const Bytes stray{':', 0x00, 0x00, 0x14};
  const Bytes first = Frame(0x41, {1});
  const Bytes second = Frame(0x41, {2}, 8);
  framing.Read(Join({stray, first, second}));  // 4 + 7 + 7 = 18 bytes: the stray end is at 25
  EXPECT_TRUE(framing.Frames().empty());
  EXPECT_EQ(framing.framer().HeldCount(), 18u);
  framing.Read(Bytes(7, 0x00));  // 25 bytes: still one short of the stray frame's end
  EXPECT_TRUE(framing.Frames().empty());
  framing.Read({0x00});  // its end arrives, its test fails, the frames behind it go out
  EXPECT_EQ(framing.Frames(), (Strings{Hex(first), Hex(second)}));
  EXPECT_EQ(framing.Held(), "00 00 00 00 00");  // the scan stops short of the last five
}

TEST(FrameAssemblerTest, FewerThanSixHeldBytesAreNeverScanned) {
  Framing framing;
  const Bytes frame = Frame(0x05, {});
  framing.Read(Bytes(frame.begin(), frame.begin() + 5));
  EXPECT_TRUE(framing.Frames().empty());
  EXPECT_EQ(framing.Held(), "3A 07 05 00 00");
  framing.Read({0x0A});
  EXPECT_EQ(framing.Frames(), Strings{"3A 07 05 00 00 0A"});
}

TEST(FrameAssemblerTest, TheShortestAndTheLongestFrameAreDispatched) {
  Framing framing;
  const Bytes empty = Frame(0x41, {});
  Bytes payload(255);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Bytes longest = Frame(0x41, payload);
  ASSERT_EQ(longest.size(), 261u);
  framing.Read(Join({empty, longest}));
  EXPECT_EQ(framing.Frames(), (Strings{Hex(empty), Hex(longest)}));
  EXPECT_EQ(framing.Held(), "");
}

TEST(FrameAssemblerTest, ALineFeedAndLengthInsideThePayloadDoNotEndTheFrameEarly) {
  Framing framing;
  const Bytes frame = Frame(0x41, {0x3A, 0x02, 0x0A, 0x3A});
  framing.Read(frame);
  EXPECT_EQ(framing.Frames(), Strings{Hex(frame)});
}

// Held bytes that no scan can consume: a ':' whose frame test fails, then zeros.
Bytes Unframeable(std::size_t count) {
  Bytes bytes(count, 0x00);
  bytes[0] = ':';
  return bytes;
}

TEST(FrameAssemblerTest, OneReadOfMoreThanSixtyThousandBytesIsCutToSixtyThousand) {
  Framing framing;
  framing.Read(Unframeable(60001));
  EXPECT_EQ(framing.Cuts(), 1);
  EXPECT_LT(framing.framer().HeldCount(), wire::kMinFrame);  // then scanned and stepped over
}

// Line noise full of ':' that never completes a frame: every byte the scan has stepped over is
// dropped, so the held bytes stay within one incomplete frame, and the sensor is heard again.
TEST(FrameAssemblerTest, NoiseWithColonsIsDroppedAsScannedAndAFrameAfterItIsDispatched) {
  Framing framing;
  std::uint32_t seed = 12345;
  for (int read = 0; read < 300; ++read) {  // 60 kB in reads of 200 bytes
    Bytes noise(200);
    for (auto& byte : noise) {
      seed = seed * 1103515245 + 12345;
      byte = (seed >> 16) % 4 == 0 ? ':' : static_cast<std::uint8_t>(seed >> 24);
    }
    framing.Read(noise);
    ASSERT_LT(framing.framer().HeldCount(), wire::kMaxFrame) << "after read " << read;
  }
  // A frame whose start the noise may still hide behind a ':' with a long length arrives whole
  // once that supposed frame has ended: at most one more frame's worth of bytes later.
  const Bytes frame = Frame(0x41, {1, 2, 3});
  framing.Read(Join({Bytes(wire::kMaxFrame, 0x00), frame}));
  ASSERT_FALSE(framing.Frames().empty());
  EXPECT_EQ(framing.Frames().back(), Hex(frame));
  EXPECT_EQ(framing.Cuts(), 0);
}

TEST(FrameAssemblerTest, AReadThatWouldPassTheBufferDropsEveryHeldByteFirst) {
  FrameAssembler framer([](const std::uint8_t*) {});
  const Bytes held = Unframeable(6000);
  std::memcpy(framer.PrepareRead(held.size()), held.data(), held.size());
  (void)framer.CommitRead(held.size());  // not processed yet: all 6000 held
  // 6000 + 60001 does not fit the buffer: the held bytes go before the read.
  EXPECT_EQ(framer.PrepareRead(60001), framer.Held());
  EXPECT_EQ(framer.HeldCount(), 0u);
}

TEST(FrameAssemblerTest, AReadIsCutToSixtyFiveThousandBytes) {
  Framing framing;
  std::uint8_t* into = framing.framer().PrepareRead(70000);
  std::memset(into, 0, FrameAssembler::kMaxRead);
  into[0] = ':';
  (void)framing.framer().CommitRead(70000);  // more than the room given: only the room counts
  EXPECT_EQ(framing.framer().HeldCount(), 60000u);
}

TEST(FrameAssemblerTest, AHandlerExceptionLeavesTheHeldBytesToTheCaller) {
  int calls = 0;
  FrameAssembler framer([&](const std::uint8_t*) {
    ++calls;
    throw std::runtime_error("handler");
  });
  const Bytes frame = Join({Frame(0x41, {1}), Frame(0x41, {2})});
  std::memcpy(framer.PrepareRead(frame.size()), frame.data(), frame.size());
  (void)framer.CommitRead(frame.size());
  EXPECT_THROW(framer.Process(), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(framer.HeldCount(), frame.size());
  framer.Clear();
  EXPECT_EQ(framer.HeldCount(), 0u);
}

TEST(WireFormatTest, ACommandBlockIsCompleteWhenItHoldsItsPayload) {
  struct Case {
    CommandBlock block;
    bool complete;
  };
  const Case cases[] = {
      {{}, false},
      {{0x53}, false},
      {{0x01, 0}, true},
      {{0x53, 3, 1, 1}, false},
      {{0x53, 3, 1, 1, 2}, true},
      {{0x53, 1, 1, 9, 9}, true},  // bytes past L+2 are not sent, but do not spoil the block
  };
  for (const Case& c : cases) EXPECT_EQ(IsCompleteCommand(c.block), c.complete) << Hex(c.block);
}

TEST(WireFormatTest, BuildFrameWrapsACommandBlockAndIsCutByTheAssembler) {
  const CommandBlock block{0x53, 3, 1, 1, 2, 0xEE};  // the trailing byte is not sent
  std::uint8_t frame[wire::kMaxFrame];
  const std::size_t size = wire::BuildFrame(9, block.data(), frame);
  EXPECT_EQ(Hex(Bytes(frame, frame + size)), "3A 09 53 03 01 01 02 03 0A");
  const std::uint8_t payload[] = {1, 1, 2};
  EXPECT_EQ(wire::BuildFrame(9, 0x53, payload, sizeof payload), Bytes(frame, frame + size));

  Framing framing;
  framing.Read(Bytes(frame, frame + size));
  EXPECT_EQ(framing.Frames(), Strings{Hex(Bytes(frame, frame + size))});
}

}  // namespace
}  // namespace acqd
