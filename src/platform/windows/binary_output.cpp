/*
 * Puts stdout and stderr in binary mode, so no newline is translated.
 */
#include "base/binary_output.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace acqd {

void UseBinaryStandardOutput() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace acqd
