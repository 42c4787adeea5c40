// The recording file name that a request asks for, checked before it becomes a path.
//
// A request names its recording with "fileName"; the file is "data//" + fileName + ".dat".  The
// name comes from outside, so only names that keep the file inside the data folder are taken:
// not empty, not absolute, no ".." component, no NUL byte.  Sub-folders ("run1/a") are fine.
//
// Contract: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acqd {

// "data//" + fileName + ".dat", or nothing when the name would lead out of the data folder.
std::optional<std::string> RecordingPath(std::string_view fileName);

// `text` made safe for one log line: control characters, DEL and backslash written as escapes
// (\n, \t, \r, \\, \xNN); at most `limit` characters of `text` are shown, then "...".
std::string VisibleText(std::string_view text, std::size_t limit = 200);

}  // namespace acqd
