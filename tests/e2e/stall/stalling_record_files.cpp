// The file layer of acqd-stallable, a test build of the daemon whose recording writes can be held
// as a stalled disk holds them: while a file named "hold-data-writes" exists in the working
// folder, every operation on a recording file (open, write, sync) waits before it touches the
// disk.  Only the recording writer's thread waits here; everything else runs as in acqd.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "daemon/daemon.h"
#include "protocol/record_file.h"

namespace acqd {
namespace {

constexpr const char* kHoldFile = "hold-data-writes";

class StallingRecordFile final : public RecordFileOps {
 public:
  explicit StallingRecordFile(std::string path) : file_(std::move(path)) {}
  AppendOutcome Append(const std::uint8_t* data, std::size_t size, bool sync) override {
    // Polled: the hold is a file so that a test can set and lift it from outside the process.
    while (::access(kHoldFile, F_OK) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return file_.Append(data, size, sync);
  }
  void Release() override { file_.Release(); }
  void RepairTailBeforeNextAppend(std::uint32_t record_size) override {
    file_.RepairTailBeforeNextAppend(record_size);
  }

 private:
  RecordFile file_;
};

}  // namespace

RecordWriter::FileOpener RecordFilesOfThisProgram() {
  return [](const std::string& path) { return std::make_unique<StallingRecordFile>(path); };
}

}  // namespace acqd
