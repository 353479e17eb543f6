/*
 * Runs the file calls on real files in a temporary folder and checks both the result and what is
 * left on disk afterwards. Several tests plant links, a pipe or a swapped folder to show that a
 * call acts on the entry itself and not on what a path happens to lead to. The permission tests
 * use made-up metadata instead of files, and repeat as an ordinary user when started by the
 * superuser.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/directory.h"
#include "platform/fault_injection.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "support/unprivileged_rerun.h"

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
  // The same source moves once the target name is free, which also shows that the refusal left it
  // in place.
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
  // The flag says whether a folder that is not there may be created: "a" had to exist, while "new"
  // is made inside it.
  ASSERT_TRUE(way->descend("new", true));
  EXPECT_TRUE(fs::is_directory(dir / "root/a/new"));
  // The path given to hold starts at the root, not at the folder reached so far: the way stood in
  // a/new and now stands in a/b, two folders below the root.
  ASSERT_TRUE(way->hold("a/b"));
  EXPECT_EQ(way->depth(), 2u);
  EXPECT_EQ(way->folder().path(), dir / "root/a/b");
  ASSERT_TRUE(way->verify());

  // Created exclusively and never through a link; moved and removed by name in the folder.
  const Directory& b = way->folder();
  // The link's target does not exist, so a create that followed the link would succeed and leave a
  // file in "outside".
  fs::create_symlink(dir / "outside/planted", dir / "root/a/b/link");
  EXPECT_EQ(b.create_file_new("link").error().code, EEXIST);
  EXPECT_EQ(b.create_file_new("kept").error().code, EEXIST);
  ASSERT_TRUE(b.create_file_new("tmp").value().write_all("new"));
  // The last argument says whether an existing entry may be replaced. The refused rename leaves
  // "tmp" in place for the next one.
  EXPECT_EQ(b.rename_entry("tmp", "kept", false).error().code, EEXIST);
  ASSERT_TRUE(b.rename_entry("tmp", "kept", true));
  EXPECT_EQ(test::read_file(dir / "root/a/b/kept"), "new");
  EXPECT_FALSE(fs::exists(dir / "outside/planted"));

  // "a" swapped for a link: the held folder is still the one acted in, and the swap is found.
  fs::rename(dir / "root/a", dir / "root/aside");
  fs::create_directory_symlink(dir / "outside", dir / "root/a");
  // The path root/a/b no longer leads to this folder, but the held handle does: the file goes from
  // root/aside/b.
  ASSERT_TRUE(b.remove_file("kept"));
  EXPECT_FALSE(fs::exists(dir / "root/aside/b/kept"));
  auto swapped = way->verify();
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().link);
  // The error names the step where the path departs from what is held, here the first folder below
  // the root.
  EXPECT_EQ(swapped.error().path, dir / "root/a");
  auto into_link = HeldWay::open(dir / "root").value().descend("a", false);
  ASSERT_FALSE(into_link);
  EXPECT_TRUE(into_link.error().link);

  // Another real folder put in its place: the held one is no longer on the way.
  fs::remove(dir / "root/a");
  // The names on the path are right again, but the folders are new ones. Comparing names would
  // miss that, so verify must tell the folders themselves apart, and it reports ESTALE and not a
  // link.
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
  // A trailing slash, a dot, a link on the way and a step up and back down must all resolve to one
  // path, so that canonical paths can be compared as text.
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
  // The target is a readable file, so the refusal comes from the link itself and not from what it
  // points to.
  EXPECT_EQ(refused.error().code, ELOOP);
  auto file = File::open_read(dir / "file");
  ASSERT_TRUE(file);
  auto meta = file->metadata();
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_file());
  EXPECT_EQ(meta->size, 5u);
  // This call describes the link without following it, and a symbolic link counts as a reparse
  // point.
  auto link_meta = symlink_metadata(dir / "link");
  ASSERT_TRUE(link_meta);
  EXPECT_TRUE(link_meta->is_reparse_point());
}

TEST(FileSystem, FileUsedAsAFolderIsNotFound) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // The system has a separate error for a path that runs through a file; it must come out as
  // NotFound, like any path that does not exist.
  auto meta = symlink_metadata(dir / "file" / "below");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().kind, ErrorKind::NotFound);
}

// Whose bits apply to a file: this process's user, its group, or everyone else.
enum class Holder { Mine, MyGroups, Others };

// A group this process is not a member of.
unsigned a_group_not_mine() {
  // The first call only asks for the number of groups, and the second fills the list and cuts it
  // to the number returned. A failure gives -1, which max turns into an empty list.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  // The effective group need not be in the supplementary list, so it is added by hand.
  groups.push_back(::getegid());
  // The search goes up from the next number: with effective group 1000 and memberships 1001 and
  // 1002 it ends at 1003.
  gid_t group = ::getegid() + 1;
  while (std::find(groups.begin(), groups.end(), group) != groups.end()) ++group;
  return group;
}

// No file is touched: the owner and group are chosen so that exactly one set of bits applies. For
// MyGroups the owner is someone else, and for Others the group is foreign as well.
Metadata held_by(Holder holder, unsigned mode) {
  Metadata meta;
  meta.owner = holder == Holder::Mine ? ::geteuid() : ::geteuid() + 1;
  meta.group = holder == Holder::Others ? a_group_not_mine() : ::getegid();
  meta.mode = mode;
  return meta;
}

const char* holder_name(Holder holder) {
  return holder == Holder::Mine ? " mine" : holder == Holder::MyGroups ? " my group's" : " another group's";
}

// The superuser may read every file; anyone else by the bits that apply, and by those only.
// Run as the superuser, the test runs again as another user, so both answers are checked.
TEST(FileSystem, PermitsReadingByTheBitsThatApplyToThisProcess) {
  const bool root = ::geteuid() == 0;
  // Each false row grants reading only to classes that do not apply: with 0044 the owner is
  // refused although group and others may read. The bits of the first matching class decide, with
  // no fallback to a later one.
  const struct {
    Holder holder;
    unsigned mode;
    bool reads;  // by anyone but the superuser
  } cases[] = {
      {Holder::Mine, 0044, false},  {Holder::Mine, 0400, true},  {Holder::Mine, 0000, false},
      {Holder::MyGroups, 0404, false}, {Holder::MyGroups, 0040, true},
      {Holder::Others, 0440, false},   {Holder::Others, 0004, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permits_reading(held_by(c.holder, c.mode)), root || c.reads)
        << std::oct << c.mode << holder_name(c.holder) << (root ? " as the superuser" : "");
  }
  // As the superuser the loop above expects true in every row, so the reads column is only put to
  // use in this second run.
  test::rerun_unprivileged_when_superuser();
}

// The superuser may run a file that has any run bit; anyone else by the bits that apply.
TEST(FileSystem, PermitsRunningByTheBitsThatApplyToThisProcess) {
  const bool root = ::geteuid() == 0;
  // Running has two expected columns because the superuser needs at least one run bit: 0011 runs
  // for root but not for the owner, while 0644 runs for neither.
  const struct {
    Holder holder;
    unsigned mode;
    bool root_runs;
    bool runs;  // by anyone but the superuser
  } cases[] = {
      {Holder::Mine, 0011, true, false},     {Holder::Mine, 0100, true, true},   {Holder::Mine, 0644, false, false},
      {Holder::MyGroups, 0101, true, false}, {Holder::MyGroups, 0010, true, true},
      {Holder::Others, 0110, true, false},   {Holder::Others, 0001, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permits_running(held_by(c.holder, c.mode)), root ? c.root_runs : c.runs)
        << std::oct << c.mode << holder_name(c.holder) << (root ? " as the superuser" : "");
  }
  test::rerun_unprivileged_when_superuser();
}

TEST(FileSystem, ReadFileLimitedRefusesALargerFileBeforeReading) {
  test::TempDir dir;
  test::write_file(dir / "f", std::string(11, 'x'));
  // The limit is inclusive: 11 bytes pass a limit of 11 and are refused at 10, with the caller's
  // own text as the error.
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
  // A folder is reported by the system's own code, unlike the pipe, which gets InvalidInput.
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_TRUE(std::filesystem::exists(dir / "fifo"));
}

TEST(FaultInjection, FailsTheNthMatchingCallOnly) {
  test::TempDir dir;
  test::write_file(dir / "a.tmp", "1");
  test::write_file(dir / "b.tmp", "2");
  // Only renames whose path contains "target" are counted, and the second of them fails with
  // EACCES.
  fault::inject(fault::Op::Rename, EACCES, 2, "target");
  ASSERT_TRUE(rename_over(dir / "a.tmp", dir / "other"));  // path does not match
  ASSERT_TRUE(rename_over(dir / "other", dir / "target"));  // first match passes
  auto failed = rename_over(dir / "b.tmp", dir / "target");  // second match fails
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EACCES);
  // The injected failure did not touch the disk: b.tmp is still there to be renamed.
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
  // A map makes the comparison independent of the order in which the folder lists its entries.
  std::map<std::string, FileType> types;
  for (auto& e : *entries) types[e.name] = e.type;
  // The link is listed as a link and not as the regular file it points to.
  EXPECT_EQ(types, (std::map<std::string, FileType>{{"d", FileType::Directory}, {"f", FileType::Regular}, {"l", FileType::Symlink}}));
  fs::create_directory(dir / "empty");
  // An empty folder is a successful answer that holds no entry, which is different from a failed
  // read.
  EXPECT_FALSE(first_directory_entry(dir / "empty").value().has_value());
  EXPECT_TRUE(free_bytes(dir.path()).value() > 0);
}

}  // namespace
}  // namespace mirval::platform
