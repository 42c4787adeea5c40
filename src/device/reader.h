// rd_thread's test seam.
//
// A frame tap sees every frame that a reader thread dispatches, right after HandlePacket returned
// for it, on that reader thread: the Dev and the frame's L+6 bytes from its ':' (valid only during
// the call).  It exists so that tests can watch the framing through a whole Dev; the daemon never
// sets one.  It is handed to each Dev through its DevLink (null: none) and must outlive the Devs
// that hold it.  A tap that throws is treated like a failing packet handler ("Catch2").
#pragma once

#include <cstdint>

namespace acqd {

class Dev;

class FrameTap {
 public:
  virtual ~FrameTap() = default;
  virtual void Seen(Dev& dev, const std::uint8_t* frame) = 0;
};

}  // namespace acqd
