/*
 * Checks when a finished folder check is remembered and when that memory counts later. record()
 * fills or clears the caller's optional, matches() gives back the stored fingerprint for a folder
 * and profile, and check_launch_readiness() turns the same record into permission or an error
 * text. The tests use real temporary folders, since links and ".." must lead to the same record.
 */
#include "core/repair/verified_check.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mirval {
namespace {

TEST(VerifiedCheck, RecordsOnlyACleanUncancelledCheckThatExaminedFiles) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "client");
  std::array<std::uint8_t, 32> fingerprint{};
  fingerprint[0] = 7;
  const struct {
    bool matched;
    std::uint64_t checked, needing;
    bool cancelled, kept;
  } cases[] = {{true, 10, 0, false, true}, {false, 10, 0, false, false}, {true, 0, 0, false, false},
               {true, 10, 1, false, false}, {true, 10, 0, true, false}};
  for (auto c : cases) {
    // Starts filled, so a rejected check has to erase the earlier result; with an empty start,
    // clearing and doing nothing would look the same.
    std::optional<VerifiedCheck> record = VerifiedCheck{dir / "stale", "2", {}};
    VerifiedCheck::record(record, dir / "client", "26", c.matched, fingerprint, c.checked, c.needing, c.cancelled);
    EXPECT_EQ(record.has_value(), c.kept);
  }
  std::optional<VerifiedCheck> missing_folder = VerifiedCheck{};
  VerifiedCheck::record(missing_folder, dir / "none", "1", true, fingerprint, 1, 0, false);
  EXPECT_FALSE(missing_folder);
}

TEST(VerifiedCheck, MatchesEverySpellingOfTheFolderAndTheSharedProfile) {
  test::TempDir dir;
  // The inner folder gives the ".." spelling a real folder to pass through, and later serves as a
  // folder that must not match.
  std::filesystem::create_directories(dir / "client/system");
  std::filesystem::create_directory_symlink(dir / "client", dir / "alias");
  std::array<std::uint8_t, 32> fingerprint{};
  fingerprint[31] = 1;
  std::optional<VerifiedCheck> record;
  VerifiedCheck::record(record, dir / "client", "1", true, fingerprint, 3, 0, false);
  ASSERT_TRUE(record);
  for (auto spelling : {dir / "client/", dir / "client/system/..", dir / "alias"}) {
    // Recorded under "1" but asked for under "26": these two share a record, while "2" below does
    // not.
    EXPECT_EQ(VerifiedCheck::matches(record, spelling, "26"), fingerprint) << spelling;
  }
  EXPECT_FALSE(VerifiedCheck::matches(record, dir / "client", "2"));
  EXPECT_FALSE(VerifiedCheck::matches(record, dir / "client/system", "1"));
  EXPECT_FALSE(VerifiedCheck::matches(std::nullopt, dir / "client", "1"));

  EXPECT_TRUE(check_launch_readiness(record, dir / "client", "1", false, false));
  // The record matches here, so the refusal comes from the flag alone.
  EXPECT_EQ(check_launch_readiness(record, dir / "client", "1", false, true).error(),
            "Клиент обновляется или имеет незавершённую установку");
  EXPECT_EQ(check_launch_readiness(record, dir / "client", "1", true, false).error(),
            "Клиент обновляется или имеет незавершённую установку");
  EXPECT_EQ(check_launch_readiness(record, dir / "client", "2", false, false).error(),
            "Перед запуском выполните успешную полную проверку выбранной папки и сервера");
}

}  // namespace
}  // namespace mirval
