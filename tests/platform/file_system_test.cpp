#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/directory.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace mirval::platform {
namespace {

TEST(FileSystem, RenameOverReplacesAndMoveNoReplaceRefusesAnExistingTarget) {
  test::TempDir dir;
  test::write_file(dir / "a", "new");
  test::write_file(dir / "b", "old");
  ASSERT_TRUE(rename_over(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "b"), "new");

  test::write_file(dir / "c", "other");
  auto refused = move_no_replace(dir / "c", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(test::read_file(dir / "b"), "new");
  ASSERT_TRUE(move_no_replace(dir / "c", dir / "d"));
  EXPECT_EQ(test::read_file(dir / "d"), "other");
}

TEST(HeldWay, ActsInTheHeldFolderAndFindsItSwappedForALinkOrAnotherFolder) {
  test::TempDir dir;
  test::write_file(dir / "root/a/b/kept", "x");
  fs::create_directories(dir / "outside");
  auto way = HeldWay::open(dir / "root");
  ASSERT_TRUE(way);
  ASSERT_TRUE(way->descend("a", false));
  ASSERT_TRUE(way->descend("new", true));
  EXPECT_TRUE(fs::is_directory(dir / "root/a/new"));
  ASSERT_TRUE(way->hold("a/b"));
  EXPECT_EQ(way->depth(), 2u);
  EXPECT_EQ(way->folder().path(), dir / "root/a/b");
  ASSERT_TRUE(way->verify());

  // Created exclusively and never through a link; moved and removed by name in the folder.
  const Directory& b = way->folder();
  fs::create_symlink(dir / "outside/planted", dir / "root/a/b/link");
  EXPECT_EQ(b.create_file_new("link").error().code, EEXIST);
  EXPECT_EQ(b.create_file_new("kept").error().code, EEXIST);
  ASSERT_TRUE(b.create_file_new("tmp").value().write_all("new"));
  EXPECT_EQ(b.rename_entry("tmp", "kept", false).error().code, EEXIST);
  ASSERT_TRUE(b.rename_entry("tmp", "kept", true));
  EXPECT_EQ(test::read_file(dir / "root/a/b/kept"), "new");
  EXPECT_FALSE(fs::exists(dir / "outside/planted"));

  // "a" swapped for a link: the held folder is still the one acted in, and the swap is found.
  fs::rename(dir / "root/a", dir / "root/aside");
  fs::create_directory_symlink(dir / "outside", dir / "root/a");
  ASSERT_TRUE(b.remove_file("kept"));
  EXPECT_FALSE(fs::exists(dir / "root/aside/b/kept"));
  auto swapped = way->verify();
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().link);
  EXPECT_EQ(swapped.error().path, dir / "root/a");
  auto into_link = HeldWay::open(dir / "root").value().descend("a", false);
  ASSERT_FALSE(into_link);
  EXPECT_TRUE(into_link.error().link);

  // Another real folder put in its place: the held one is no longer on the way.
  fs::remove(dir / "root/a");
  fs::create_directories(dir / "root/a/b");
  auto replaced = way->verify();
  ASSERT_FALSE(replaced);
  EXPECT_FALSE(replaced.error().link);
  EXPECT_EQ(replaced.error().error.code, ESTALE);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(FileSystem, CanonicalPathIsTheSameForEverySpelling) {
  test::TempDir dir;
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto direct = canonical_path(dir / "real/inner");
  ASSERT_TRUE(direct);
  for (fs::path spelling : {dir / "real/inner/", dir / "real/./inner", dir / "link/inner", dir / "real/inner/../inner"}) {
    auto other = canonical_path(spelling);
    ASSERT_TRUE(other) << spelling;
    EXPECT_EQ(*other, *direct) << spelling;
  }
  auto missing = canonical_path(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(FileSystem, OpenRefusesALinkAsTheLastComponentAndSeesMetadataThroughTheHandle) {
  test::TempDir dir;
  test::write_file(dir / "file", "12345");
  fs::create_symlink(dir / "file", dir / "link");
  auto refused = File::open_read(dir / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  auto file = File::open_read(dir / "file");
  ASSERT_TRUE(file);
  auto meta = file->metadata();
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_file());
  EXPECT_EQ(meta->size, 5u);
  auto link_meta = symlink_metadata(dir / "link");
  ASSERT_TRUE(link_meta);
  EXPECT_TRUE(link_meta->is_reparse_point());
}

TEST(FileSystem, FileUsedAsAFolderIsNotFound) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto meta = symlink_metadata(dir / "file" / "below");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().kind, ErrorKind::NotFound);
}

TEST(FileSystem, PermitsReadingByTheBitsThatApplyToThisProcess) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may read every file";
  Metadata mine;
  mine.owner = ::geteuid();
  mine.group = ::getegid();
  mine.mode = 0044;  // group and others may read, the owner may not
  EXPECT_FALSE(permits_reading(mine));
  mine.mode = 0400;
  EXPECT_TRUE(permits_reading(mine));
  Metadata theirs;
  theirs.owner = ::geteuid() + 1;
  theirs.group = ::getegid();
  theirs.mode = 0404;  // the group bits apply to a member of the group
  EXPECT_FALSE(permits_reading(theirs));
  theirs.mode = 0040;
  EXPECT_TRUE(permits_reading(theirs));
}

// The superuser may run a file that has any run bit; anyone else by the bits that apply.
TEST(FileSystem, PermitsRunningByTheBitsThatApplyToThisProcess) {
  const bool root = ::geteuid() == 0;
  const struct {
    bool owned;
    unsigned mode;
    bool runs;
  } cases[] = {
      {true, 0011, root},   {true, 0100, true}, {true, 0644, false},
      {false, 0101, root},  {false, 0010, true},  // the group bits apply to a member of the group
  };
  for (const auto& c : cases) {
    Metadata meta;
    meta.owner = c.owned ? ::geteuid() : ::geteuid() + 1;
    meta.group = ::getegid();
    meta.mode = c.mode;
    EXPECT_EQ(permits_running(meta), c.runs) << std::oct << c.mode << (c.owned ? " mine" : " the group's");
  }
}

TEST(FileSystem, ReadFileLimitedRefusesALargerFileBeforeReading) {
  test::TempDir dir;
  test::write_file(dir / "f", std::string(11, 'x'));
  EXPECT_EQ(read_file_limited(dir / "f", 11, "too big").value(), std::string(11, 'x'));
  auto refused = read_file_limited(dir / "f", 10, "too big");
  ASSERT_FALSE(refused);
  EXPECT_EQ(io_error_text(refused.error()), "too big");
}

TEST(FileSystem, ReadFileLimitedRefusesWhatIsNotARegularFileWithoutReading) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: an ordinary open would wait forever
  auto fifo = read_file_limited(dir / "fifo", 10, "too big");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(io_error_text(fifo.error()), "not a regular file");
  std::filesystem::create_directory(dir / "folder");
  auto folder = read_file_limited(dir / "folder", 10, "too big");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_TRUE(std::filesystem::exists(dir / "fifo"));
}

TEST(FaultInjection, FailsTheNthMatchingCallOnly) {
  test::TempDir dir;
  test::write_file(dir / "a.tmp", "1");
  test::write_file(dir / "b.tmp", "2");
  fault::inject(fault::Op::Rename, EACCES, 2, "target");
  ASSERT_TRUE(rename_over(dir / "a.tmp", dir / "other"));  // path does not match
  ASSERT_TRUE(rename_over(dir / "other", dir / "target"));  // first match passes
  auto failed = rename_over(dir / "b.tmp", dir / "target");  // second match fails
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EACCES);
  ASSERT_TRUE(rename_over(dir / "b.tmp", dir / "target"));  // used up
  fault::clear();
}

TEST(FileSystem, ListsEntriesWithTheirTypes) {
  test::TempDir dir;
  test::write_file(dir / "f", "");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "f", dir / "l");
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries);
  std::map<std::string, FileType> types;
  for (auto& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, FileType>{{"d", FileType::Directory}, {"f", FileType::Regular}, {"l", FileType::Symlink}}));
  fs::create_directory(dir / "empty");
  EXPECT_FALSE(first_directory_entry(dir / "empty").value().has_value());
  EXPECT_TRUE(free_bytes(dir.path()).value() > 0);
}

}  // namespace
}  // namespace mirval::platform
