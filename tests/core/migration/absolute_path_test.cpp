/*
 * Runs one table of paths through the Windows check and the native check.
 */
#include "core/migration/absolute_path.h"

#include <gtest/gtest.h>

#include <string>

namespace mirval::migration {
namespace {

TEST(AbsolutePath, WindowsFormsAndThisBuildsOwn) {
  struct Case {
    std::string path;
    bool windows;
  };
  const Case cases[] = {
      {"C:\\Games\\MIRVAL", true},   {"d:/games", true},          {"C:\\", true},
      {"C:", false},                 {"C:games", false},          {"\\games", false},
      {"/games", false},             {"games\\mirval", false},    {"", false},
      {"\\\\server\\share", true},   {"//server/share/x", true},  {"\\\\server", false},
      {"\\\\server\\", false},       {"\\\\\\share", false},      {"\\\\?\\C:\\Games", true},
      {"1:\\games", false},          {"\"C:\\Games\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_windows_absolute_path(c.path), c.windows) << c.path;
    // The native check also accepts a leading slash: "/games" is false for Windows and true here,
    // while "C:games" is false for both.
    EXPECT_EQ(is_native_absolute_path(c.path), c.windows || c.path.starts_with('/')) << c.path;
  }
}

}  // namespace
}  // namespace mirval::migration
