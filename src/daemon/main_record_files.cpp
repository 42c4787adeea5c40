// The daemon's recordings go to the files themselves.  Linked into the acqd program only, so that a
// test build of the daemon can bring a file layer of its own.
#include "daemon/daemon.h"

namespace acqd {

RecordWriter::FileOpener RecordFilesOfThisProgram() { return {}; }

}  // namespace acqd
