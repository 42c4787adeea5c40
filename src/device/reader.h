// rd_thread's test seam.
//
// A frame tap sees every frame that a reader thread dispatches, right after HandlePacket returned
// for it, on that reader thread: the Dev and the frame's L+6 bytes from its ':' (valid only during
// the call).  It exists so that tests can watch the framing through a whole Dev; the daemon never
// sets one.  Set it before the Devs it should watch are created and remove it (nullptr) after
// they are destroyed.  A tap that throws is treated like a failing packet handler ("Catch2").
#pragma once

#include <cstdint>

namespace acqd {

class Dev;

using FrameTap = void (*)(Dev* dev, const std::uint8_t* frame);
void SetFrameTap(FrameTap tap);

}  // namespace acqd
