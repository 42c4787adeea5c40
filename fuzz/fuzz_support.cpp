/*
 * Builds the shared fuzz set-up: a per-process scratch working folder, preferably in memory, that
 * is removed at exit, a bounded reader over the fuzz input, and frames sized exactly to their
 * content.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "log/console.h"

namespace acqd::fuzz {
namespace {

// Set once by Prepare(), so Scratch() and ClearData() need Prepare() to have run first.
std::filesystem::path scratch;

void RemoveScratch() {
  std::error_code ignored;
  // The scratch folder is the working directory, so it is left before removal; errors are ignored
  // because this runs at exit.
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
  std::filesystem::remove_all(scratch, ignored);
}

// A folder in memory where the system has one: the recording writer syncs every file it ends,
// and on a disk that sync would cost more than the rest of an input's run.
std::filesystem::path ScratchParent() {
  std::error_code error;
  const std::filesystem::path memory = "/dev/shm";
  // /dev/shm is used only when it exists and is writable; otherwise the system temporary folder.
  if (std::filesystem::is_directory(memory, error) && ::access(memory.c_str(), W_OK) == 0) {
    return memory;
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace

void Prepare() {
  std::string pattern = (ScratchParent() / "acqd-fuzz-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then names the created folder.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = pattern;
  std::filesystem::create_directory(scratch / "settings");
  std::filesystem::create_directory(scratch / "data");
  std::filesystem::current_path(scratch);
  std::atexit(RemoveScratch);
  ConsoleOut.SetTap([](std::string_view) {});
}

const std::filesystem::path& Scratch() { return scratch; }

void ClearData() {
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "data")) {
    std::filesystem::remove_all(entry.path());
  }
}

std::vector<std::uint8_t> Input::Bytes(std::size_t count) {
  // The inner min keeps the remainder at zero once at_ passes size_: size 10, at 8, count 5 takes
  // 2.
  const std::size_t taken = std::min(count, size_ - std::min(at_, size_));
  std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + taken);
  at_ += taken;
  return bytes;
}

std::unique_ptr<std::uint8_t[]> BuildFrame(std::uint8_t type,
                                           const std::vector<std::uint8_t>& payload) {
  // Length is one byte, so longer payloads are cut; a 3-byte payload gives a 9-byte frame with the
  // length repeated at 7 and newline at 8.
  const std::size_t length = std::min<std::size_t>(payload.size(), 255);
  auto frame = std::make_unique<std::uint8_t[]>(length + 6);
  frame[0] = ':';
  frame[1] = 1;
  frame[2] = type;
  frame[3] = static_cast<std::uint8_t>(length);
  if (length > 0) std::memcpy(frame.get() + 4, payload.data(), length);
  frame[4 + length] = static_cast<std::uint8_t>(length);
  frame[5 + length] = '\n';
  return frame;
}

}  // namespace acqd::fuzz
