// Test fixtures for the device channel: a simulated converter bus, and a recorder of the frames
// that reader threads dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/dev.h"
#include "sim_backend.h"

namespace acqd::test {

// What Devs share, held as the daemon's context holds it, for tests below the daemon.  Declare it
// before the Devs that link to it.
struct DevShared {
  TimingPolicy timing;
  ChangeFlags changes;
  TraceSwitches trace;
  RecordWriter writer;
  FrameTap* tap = nullptr;  // handed to the Devs made after it is set
  DevLink Link() { return {timing, changes, trace, writer, tap}; }
};

// Installs a fresh SimBackend for its lifetime and removes it on exit.  Declare it before the
// DaemonContext and any Dev a test creates itself, so that those are destroyed while the bus
// still exists.
class ScopedSimBackend {
 public:
  ScopedSimBackend();
  ~ScopedSimBackend();
  ScopedSimBackend(const ScopedSimBackend&) = delete;
  ScopedSimBackend& operator=(const ScopedSimBackend&) = delete;

  SimBackend& operator*() const { return sim_; }
  SimBackend* operator->() const { return &sim_; }

 private:
  SimBackend& sim_;
};

// Plugs `serial` into `sim` (if it is not plugged yet) and returns a Dev sharing `link`, opened on
// it with DevInit, which must succeed (a test failure otherwise).  Destroy it before the bus.
std::unique_ptr<Dev> OpenSimDev(const DevLink& link, SimBackend& sim, const std::string& serial);

// Waits until the Dev's writer is between commands: once the writer has let go of BufferLock after
// a frame that the bus has seen, its trace and its TracedReads reset are done.
void WaitWriterIdle(Dev& dev);

// A frame tap that records every frame the reader threads of the Devs it is handed to dispatch.
// Declare it before the ScopedSimBackend and any Dev, so that it outlives every reader thread.
// Optionally throws from the tap for chosen frames, to play a failing packet handler.
class FrameRecorder final : public FrameTap {
 public:
  struct Frame {
    Dev* dev;
    std::vector<std::uint8_t> bytes;  // the whole frame, ':' to line feed
  };

  FrameRecorder() = default;
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;

  std::vector<Frame> Frames() const;
  std::size_t Count() const;
  // Waits until at least `count` frames have been dispatched; false at the deadline.
  bool WaitForCount(std::size_t count) const;
  // The tap throws (after recording) for the next `frames` frames.
  void ThrowFor(int frames);

 private:
  void Seen(Dev& dev, const std::uint8_t* frame) override;

  mutable std::mutex lock_;
  std::vector<Frame> frames_;
  int throw_for_ = 0;
};

}  // namespace acqd::test
