/*
 * Replaces a file's contents with the text in one write; a file that cannot be opened is skipped.
 */
#include "files/status_file.h"

#include <cstdio>

namespace acqd {

void WriteStatusFile(const char* path, std::string_view text) {
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace acqd
