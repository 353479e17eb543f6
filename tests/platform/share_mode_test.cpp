/*
 * Checks that open_shared turns away an open that conflicts with a handle still open on the same
 * file, and that same_path_components compares paths part by part.
 */
#include "platform/share_mode.h"

#include <gtest/gtest.h>

#include "platform/executable_path.h"
#include "support/temp_dir.h"

namespace mirval::platform {
namespace {

OpenOptions writing() {
  OpenOptions options;
  options.write = true;
  return options;
}

bool refused(const IoResult<File>& file) { return !file && file.error().code == kSharingViolation; }

TEST(ShareMode, ReadersSharingReadKeepWritersAndExclusiveOpensOut) {
  test::TempDir dir;
  auto path = dir / "file";
  test::write_file(path, "x");
  auto reader = open_shared(path, OpenOptions{}, ShareMode::ReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(open_shared(path, OpenOptions{}, ShareMode::ReadOnly));
  EXPECT_TRUE(open_shared(path, OpenOptions{}, ShareMode::All));
  // The new open shares everything, so the refusal can only come from the reader's ReadOnly mode.
  EXPECT_TRUE(refused(open_shared(path, writing(), ShareMode::All)));
  EXPECT_TRUE(refused(open_shared(path, writing(), ShareMode::None)));
  // The reader has to go first: an exclusive open was just refused while it was held.
  reader->close();
  auto exclusive = open_shared(path, writing(), ShareMode::None);
  ASSERT_TRUE(exclusive);
  EXPECT_TRUE(refused(open_shared(path, OpenOptions{}, ShareMode::ReadOnly)));
  EXPECT_TRUE(is_file_in_use_error(open_shared(path, OpenOptions{}, ShareMode::ReadOnly).error()));
}

TEST(ShareMode, PathsCompareComponentByComponent) {
  EXPECT_TRUE(same_path_components("/a//b/c", "/a/b/c/"));
  EXPECT_FALSE(same_path_components("/a/B/c", "/a/b/c"));
  // Doubled and trailing slashes don't count, but a leading one does: it separates an absolute
  // path from a relative one.
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
  EXPECT_TRUE(same_path_components(R"(\\?\C:\Games\brightgate.exe)", R"(\\?\C:\Games\brightgate.exe)"));
  EXPECT_FALSE(same_path_components(R"(\\?\C:\Games\brightgate.exe)", R"(C:\Games\brightgate.exe)"));
}

}  // namespace
}  // namespace mirval::platform
