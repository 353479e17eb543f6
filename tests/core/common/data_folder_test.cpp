/*
 * Checks where the application's data folder lies and when it is created, by changing the
 * environment variables that steer the choice. The first test works out the expected folder on its
 * own for all 64 combinations of three variables; the second follows creation on disk inside a
 * temporary folder.
 */
#include "core/common/data_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/error_of.h"
#include "support/scoped_variables.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// The per-user local application-data folder for every state of the three variables (unset,
// empty, relative, absolute): the first absolute one of LOCALAPPDATA and XDG_DATA_HOME, else
// ".local/share" in HOME when absolute, else in the account database's home folder.
TEST(DataFolderTest, LiesInTheFirstAbsoluteFolderTheDesktopNames) {
  // The last fallback is the home folder of the effective user, read from the account database and
  // not from HOME.
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_home = account->pw_dir;
  test::TempDir temp;
  const std::array<std::optional<std::string>, 4> states = {std::nullopt, "", "relative/folder", ""};
  const std::array<const char*, 3> names = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  test::ScopedVariables variables;
  for (int state = 0; state < 64; ++state) {
    std::array<std::optional<std::string>, 3> values;
    for (int v = 0; v < 3; ++v) {
      // Each variable takes two bits of the state. State 27 is binary 011011: LOCALAPPDATA is 3
      // (absolute), XDG_DATA_HOME 2 (relative) and HOME 1 (empty).
      const int kind = (state >> (2 * v)) & 3;
      // Kind 3 is built from the temporary folder, so the last entry of states is never read.
      values[v] = kind == 3 ? std::optional<std::string>((temp / names[v]).string()) : states[kind];
      if (values[v]) {
        variables.set(names[v], *values[v]);
      } else {
        variables.unset(names[v]);
      }
    }
    const auto absolute = [&](int v) { return values[v] && values[v]->starts_with('/'); };
    const fs::path base = absolute(0)   ? fs::path(*values[0])
                          : absolute(1) ? fs::path(*values[1])
                          : absolute(2) ? fs::path(*values[2]) / ".local/share"
                                        : account_home / ".local/share";
    SCOPED_TRACE(::testing::Message() << "LOCALAPPDATA=" << values[0].value_or("(unset)")
                                      << " XDG_DATA_HOME=" << values[1].value_or("(unset)")
                                      << " HOME=" << values[2].value_or("(unset)"));
    EXPECT_EQ(data_folder().value_or(""), base / "MIRVAL-Korund-Prototype");
  }
}

TEST(DataFolderTest, IsCreatedOnEveryCall) {
  test::TempDir temp;
  test::ScopedVariables variables;
  variables.set("LOCALAPPDATA", (temp / "local").string());
  const auto expected = temp / "local" / "MIRVAL-Korund-Prototype";
  EXPECT_EQ(data_dir().value_or(""), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // With the folder gone again, asking for the accounts folder must bring back its parent but not
  // create "accounts" itself.
  fs::remove(expected);
  EXPECT_EQ(accounts_store_dir().value_or(""), expected / "accounts");
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_FALSE(fs::exists(expected / "accounts"));

  // A regular file where a folder is needed makes creation fail, and the system's error must reach
  // the caller.
  test::write_file(temp / "file", "");
  variables.set("LOCALAPPDATA", (temp / "file").string());
  EXPECT_EQ(test::error_of(data_dir()), "File exists (os error 17)");
}

}  // namespace
}  // namespace mirval
