// The platform's file placement (base/file_placement.h), on Linux and under wine: a request file
// goes into place only where no file is, and keeps its identity there.
#include "base/file_placement.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace acqd {
namespace {

using test::ScopedWorkDir;

TEST(FilePlacement, PlacesOnlyWhereNoFileIsAndTheFileKeepsItsIdentity) {
  const ScopedWorkDir work;
  const std::string from = (work.path() / "beside").string();
  const std::string to = (work.path() / "target").string();
  ASSERT_TRUE(WriteNewFile(from, "first\n"));
  const auto first = IdentityOf(from);
  ASSERT_TRUE(first);

  const Status placed = PlaceIfAbsent(from, to);
  ASSERT_TRUE(placed) << placed.text();
  EXPECT_EQ(IdentityOf(to), first);
  EXPECT_EQ(work.ReadFile("target"), "first\n");
  RemoveFile(from);  // the link's other name (Linux); gone after the move (Windows)

  // A second file never replaces the waiting one, and tells itself apart from it.
  ASSERT_TRUE(WriteNewFile(from, "second\n"));
  EXPECT_NE(IdentityOf(from), first);
  EXPECT_EQ(PlaceIfAbsent(from, to).code(), Status::Code::kExists);
  EXPECT_EQ(work.ReadFile("target"), "first\n");
  EXPECT_EQ(work.ReadFile("beside"), "second\n");
}

TEST(FilePlacement, NewFilesAreNeverWrittenOverAndRemovalTellsAMissingFile) {
  const ScopedWorkDir work;
  const std::string path = (work.path() / "request").string();
  ASSERT_TRUE(WriteNewFile(path, "a\r\nb\n"));
  EXPECT_EQ(work.ReadFile("request"), "a\r\nb\n");  // bytes as given: no line end translation
  EXPECT_EQ(WriteNewFile(path, "other").code(), Status::Code::kExists);
  EXPECT_EQ(work.ReadFile("request"), "a\r\nb\n");

  EXPECT_TRUE(RemoveFile(path));
  EXPECT_EQ(RemoveFile(path).code(), Status::Code::kMissing);
  EXPECT_FALSE(IdentityOf(path));
  const Status unplaced = PlaceIfAbsent(path, (work.path() / "target").string());
  EXPECT_EQ(unplaced.code(), Status::Code::kFail);
  EXPECT_FALSE(unplaced.text().empty());
  EXPECT_EQ(WriteNewFile((work.path() / "missing" / "x").string(), "").code(), Status::Code::kFail);
}

}  // namespace
}  // namespace acqd
