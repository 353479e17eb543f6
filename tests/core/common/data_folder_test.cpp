#include "core/common/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/error_of.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

TEST(DataFolderTest, ComesFromLocalAppDataAndIsCreatedOnEveryCall) {
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(mirval::test::error_of(data_dir()), "LOCALAPPDATA missing");
  EXPECT_EQ(mirval::test::error_of(accounts_store_dir()), "LOCALAPPDATA missing");

  test::TempDir temp;
  ::setenv("LOCALAPPDATA", (temp / "local").c_str(), 1);
  const auto expected = temp / "local" / "MIRVAL-Korund-Prototype";
  EXPECT_EQ(data_dir().value_or(""), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  std::filesystem::remove(expected);
  EXPECT_EQ(accounts_store_dir().value_or(""), expected / "accounts");
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_FALSE(std::filesystem::exists(expected / "accounts"));

  test::write_file(temp / "file", "");
  ::setenv("LOCALAPPDATA", (temp / "file").c_str(), 1);
  EXPECT_EQ(mirval::test::error_of(data_dir()), "File exists (os error 17)");
}

}  // namespace
}  // namespace mirval
