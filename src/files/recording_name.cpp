/*
 * Checks a requested recording name before it becomes a path under the data folder, and turns
 * outside text into a form fit for one log line.
 */
#include "files/recording_name.h"

#include <cstdio>

namespace acqd {
namespace {

// Compares each '/'-separated component with "..". Using <= also checks the last component:
// "run1/../a" finds one, while "a..b" has none.
bool HasParentComponent(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// For "run1/a" the result is "data//run1/a.dat".
std::optional<std::string> RecordingPath(std::string_view fileName) {
  if (fileName.empty() || fileName.front() == '/' ||
      fileName.find('\0') != std::string_view::npos || HasParentComponent(fileName)) {
    return std::nullopt;
  }
  std::string path = "data//";
  path.append(fileName);
  path.append(".dat");
  return path;
}

// At most `limit` bytes are looked at, and "..." is added only when the text was cut short.
std::string VisibleText(std::string_view text, std::size_t limit) {
  std::string shown;
  const std::size_t count = text.size() < limit ? text.size() : limit;
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\\':
        shown += "\\\\";
        break;
      case '"':
        shown += "\\\"";
        break;
      default:
        // The buffer of 5 holds the four characters of "\xNN" and a NUL. Bytes from 0x80 upward
        // are copied unchanged.
        if (c < 0x20 || c == 0x7F) {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02X", c);
          shown += escape;
        } else {
          shown += static_cast<char>(c);
        }
    }
  }
  if (count < text.size()) shown += "...";
  return shown;
}

}  // namespace acqd
