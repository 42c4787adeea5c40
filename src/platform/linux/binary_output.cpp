#include "base/binary_output.h"

namespace acqd {

void UseBinaryStandardOutput() {}  // no text mode on Linux

}  // namespace acqd
