/*
 * Checks how the disk space for an install is estimated, measured and worded for the user. The
 * estimate adds up the growth of the listed files plus a fixed reserve, and the check compares
 * that sum with the free bytes of the volume, producing a Russian refusal text when it does not
 * fit. Failed queries are provoked through injected faults, while exact free amounts come from
 * tmpfs volumes mounted at a known size. Errors from writing are sorted separately into disk-full
 * and other ones.
 */
#include "core/client_files/free_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t GiB = 1024 * MiB;

FileEntry sized(std::string path, std::uint64_t original, std::uint64_t compressed = 0) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.original_size = original;
  entry.compressed_size = compressed;
  return entry;
}

TEST(FreeSpace, SizeTexts) {
  // Below one GiB the size is rounded up to whole units, so one byte already shows as 1 and GiB -
  // 1 shows as 1024. From one GiB on there is one decimal, rounded to nearest with exact ties
  // going to the even digit: 1.25 gives 1.2 and 2.75 gives 2.8.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 МБ"},           {1, "1 МБ"},           {MiB, "1 МБ"},           {MiB + 1, "2 МБ"},
      {GiB - 1, "1024 МБ"},  {GiB, "1.0 ГБ"},       {GiB + GiB / 2, "1.5 ГБ"}, {GiB + GiB / 4, "1.2 ГБ"},
      {GiB * 11 / 4, "2.8 ГБ"}, {1200 * MiB, "1.2 ГБ"}, {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 ГБ"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(FreeSpace, EstimateCountsOnlyGrowth) {
  test::TempDir dir;
  test::write_file(dir / "system/four.dat", std::string(4 * MiB, 'x'));
  test::write_file(dir / "big.dat", std::string(MiB, 'x'));
  fs::create_symlink(dir / "big.dat", dir / "linked.dat");
  struct Case {
    std::string name;
    std::vector<FileEntry> entries;
    std::uint64_t growth;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Growth is the listed size minus the size on disk, never below zero: 10 MiB over the present 4
  // MiB file counts 6 MiB, and a file that shrinks does not offset a new one. The link is measured
  // by its 1 MiB target, so 2 MiB listed leaves 1 MiB. In the last case a plain 64-bit sum would
  // wrap round to max - 11.
  const Case cases[] = {
      {"all present at their size", {sized("system/four.dat", 4 * MiB), sized("big.dat", 10)}, 0},
      {"new file", {sized("new/ten.dat", 10 * MiB)}, 10 * MiB},
      {"existing smaller file", {sized("system\\four.dat", 10 * MiB)}, 6 * MiB},
      {"no credit for shrinking", {sized("big.dat", 1), sized("new.dat", MiB)}, MiB},
      {"compressed size when the original is 0", {sized("c.dat", 0, 3 * MiB)}, 3 * MiB},
      {"links are followed", {sized("linked.dat", 2 * MiB)}, MiB},
      {"unsafe paths are not counted", {sized("../escape", 50 * MiB), sized("a//b", 1)}, 0},
      {"saturates", {sized("a", max - 5), sized("b", max - 5)}, max},
  };
  for (const Case& c : cases) {
    // The reserve is added even when nothing grows. The saturated case must stay at max, because
    // adding the reserve here would wrap.
    std::uint64_t expected = c.growth == max ? max : c.growth + kInstallSpaceReserve;
    EXPECT_EQ(estimate_install_space(c.entries, dir.path()), expected) << c.name;
  }
}

TEST(FreeSpace, QueryFailures) {
  using platform::fault::Op;
  test::TempDir dir;
  auto host = free_disk_bytes(dir.path());
  ASSERT_TRUE(host);
  EXPECT_GT(*host, 0u);

  // No part of this relative path exists, so the search for an existing ancestor runs out. The
  // result is an error, not the free space of the current folder.
  auto relative = free_disk_bytes("no-such-folder-here/deeper");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Не удалось определить свободное место на диске");

  // The fault has to outlast one call, since both the direct query and the one inside
  // free_space_check below must meet it before it is cleared.
  platform::fault::inject(Op::Statvfs, EACCES, 1, "", 100);
  auto refused = free_disk_bytes(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  // A volume that cannot be queried lets the check pass.
  std::vector<FileEntry> huge = {sized("a", 1ull << 60)};
  EXPECT_TRUE(free_space_check(huge, dir.path()));
  platform::fault::clear();
  // With the query working again the same entries are refused, which shows that the earlier pass
  // came from the failed query and not from the size.
  EXPECT_FALSE(free_space_check(huge, dir.path()));
}

TEST(FreeSpace, DiskFullErrors) {
  using platform::ErrorKind;
  using platform::custom_error;
  // System errors are judged by their code, custom ones by kind or by phrases in the message. The
  // phrase match respects case: "no space left on device" inside a longer text counts, while the
  // capitalised "No space left on device" under ErrorKind::Other does not.
  const std::pair<platform::IoError, bool> cases[] = {
      {platform::os_error(ENOSPC), true},
      {platform::os_error(EDQUOT), true},
      {custom_error(ErrorKind::StorageFull, "anything"), true},
      {custom_error(ErrorKind::Other, "write: no space left on device"), true},
      {custom_error(ErrorKind::Other, "errno ENOSPC"), true},
      {custom_error(ErrorKind::Other, "There is not enough space on the disk."), true},
      {custom_error(ErrorKind::Other, "Недостаточно места для записи"), true},
      {custom_error(ErrorKind::Other, "на диске закончилось место"), true},
      {custom_error(ErrorKind::Other, "No space left on device"), false},
      {platform::os_error(EIO), false},
  };
  for (const auto& [error, full] : cases) EXPECT_EQ(is_disk_full_error(error), full) << platform::io_error_text(error);
}

// Free space measured on real small file systems of known size.
TEST(FreeSpaceOnTmpfs, RefusalTextsAndTheNearestExistingAncestor) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  struct Case {
    std::uint64_t volume;
    std::uint64_t needed;
    std::string refusal;  // empty when the check passes
  };
  const Case cases[] = {
      {50 * MiB, 150 * MiB,
       "Недостаточно места на диске: нужно около 150 МБ, свободно 50 МБ. Освободите 100 МБ и повторите обновление"},
      {GiB + GiB / 2, 3 * GiB,
       "Недостаточно места на диске: нужно около 3.0 ГБ, свободно 1.5 ГБ. Освободите 1.5 ГБ и повторите обновление"},
      {900 * MiB, 1200 * MiB,
       "Недостаточно места на диске: нужно около 1.2 ГБ, свободно 900 МБ. Освободите 300 МБ и повторите обновление"},
      {150 * MiB, 150 * MiB, ""},
      {150 * MiB, 100 * MiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    test::TempDir dir;
    // Declared after dir, so it is destroyed before the folder it is mounted on. The client folder
    // is created after the mount so that it lies on the small volume.
    test::TmpfsMount volume(dir.path(), c.volume);
    fs::create_directory(dir / "client");
    // Neither "not" nor "yet" exists, so the answer has to come from "client", the nearest folder
    // that does.
    auto free = free_disk_bytes(dir / "client/not/yet");
    ASSERT_TRUE(free) << free.error();
    EXPECT_EQ(*free, c.volume);
    // The file is new, so its whole size is growth, and adding the reserve gives exactly c.needed.
    // The subtraction is unsigned: the smallest needed value, 100 MiB, must not be less than the
    // reserve.
    std::vector<FileEntry> entries = {sized("system/new.dat", c.needed - kInstallSpaceReserve)};
    ASSERT_EQ(estimate_install_space(entries, dir / "client"), c.needed);
    auto checked = free_space_check(entries, dir / "client");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

TEST(FreeSpaceOnTmpfs, AFullDiskIsRecognised) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  test::TempDir dir;
  test::TmpfsMount volume(dir.path(), 4 * MiB);
  auto file = platform::File::open(dir / "fill", {.read = false, .write = true, .create = true});
  ASSERT_TRUE(file);
  const std::string chunk(MiB, 'x');
  platform::IoResult<void> written;
  // A default result counts as success, so the first write runs. The loop stops at the first
  // failure, and its limit of 8 MiB is twice the volume, so the disk must fill before the loop
  // ends.
  for (int i = 0; i < 8 && written; ++i) written = file->write_all(chunk);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, platform::ErrorKind::StorageFull);
  EXPECT_TRUE(is_disk_full_error(written.error()));
  auto free = free_disk_bytes(dir.path());
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 0u);
}

}  // namespace
}  // namespace mirval
