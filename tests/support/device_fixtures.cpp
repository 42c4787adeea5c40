/*
 * Gives the device fixtures their behaviour: installing and removing the simulated bus, opening a
 * Dev on a plugged serial, waiting for the writer to go idle, and recording frames from reader
 * threads. FrameRecorder's frame list and throw counter are shared by those threads and the test,
 * so every access goes through `lock_`.
 */
#include "device_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "device/dev.h"
#include "device/reader.h"
#include "test_support.h"
#include "device/ftd2xx_calls.h"

namespace acqd::test {

ScopedSimBackend::ScopedSimBackend() : sim_(InstallSimBackend()) {}

// Removes the bus from the ftd2xx layer, which owns it, so `sim_` must not be used after this.
ScopedSimBackend::~ScopedSimBackend() { SetFtBackend(nullptr); }

std::unique_ptr<Dev> OpenSimDev(const DevLink& link, SimBackend& sim, const std::string& serial) {
  sim.Plug(serial);
  auto dev = std::make_unique<Dev>(link);
  dev->SetSerialNumber(serial);
  // A failed DevInit is reported as a test failure, but the Dev is returned anyway.
  EXPECT_EQ(dev->DevInit(), FT_OK) << "opening " << serial;
  return dev;
}

// Taking and dropping BufferLock is the whole wait: it returns as soon as the writer no longer
// holds the lock.
void WaitWriterIdle(Dev& dev) { MutexLock hold(dev.BufferLock()); }

void FrameRecorder::Seen(Dev& dev, const std::uint8_t* frame) {
  // The frame's length is taken from its fourth byte: frame[3] = 4 copies 10 bytes.
  const std::size_t length = static_cast<std::size_t>(frame[3]) + 6;
  bool fail = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.push_back({&dev, std::vector<std::uint8_t>(frame, frame + length)});
    if (throw_for_ > 0) {
      --throw_for_;
      fail = true;
    }
  }
  // The throw comes after the frame is recorded and the lock is released, so a failing frame still
  // counts.
  if (fail) throw std::runtime_error("packet handler failed");
}

std::vector<FrameRecorder::Frame> FrameRecorder::Frames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

std::size_t FrameRecorder::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_.size();
}

bool FrameRecorder::WaitForCount(std::size_t count) const {
  return WaitUntil([&] { return Count() >= count; });
}

void FrameRecorder::ThrowFor(int frames) {
  std::lock_guard<std::mutex> hold(lock_);
  throw_for_ = frames;
}

}  // namespace acqd::test
