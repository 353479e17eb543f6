/*
 * Runs check_file_entry against real files in a temporary client folder and checks the status it
 * returns and whether a cache record comes with it. The fixture writes a few known files, and its
 * check method fills in the usual arguments. Single checks start from the root path, while one
 * test sends a series through a shared ClientFolderWalk and expects the same verdicts. Hooks and
 * injected faults cause changes and errors in the middle of a check; they outlive a single call,
 * so they must be cleared between cases and after a test.
 */
#include "core/client_files/file_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/fault_injection.h"
#include "support/file_hashes.h"
#include "support/temp_dir.h"

namespace mirval {

// GoogleTest finds this through the namespace of the argument type, so it must stay in mirval
// itself; inside the unnamed namespace that lookup would miss it and failures would print less
// readable values.
void PrintTo(const FileCheckStatus& status, std::ostream* out) { *out << to_string(status); }

namespace {

namespace fs = std::filesystem;
using S = FileCheckStatus;

// Serves two purposes: the right digest for the empty file, and a well-formed but wrong one for
// files with content.
const FileHash kEmptyHash = test::hash_of("");

// The defaults give an entry with no hash and size 0; a size of 0 means "do not compare", not
// "must be empty".
FileEntry make_entry(std::string path, FileHash hash = {}, std::uint64_t size = 0) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.hash = hash;
  entry.original_size = size;
  return entry;
}

// Describes the content a file should have, whether or not such a file exists: "alpha" gives its
// digest and size 5.
FileEntry entry_for(std::string path, std::string_view content) {
  return make_entry(std::move(path), test::hash_of(content), content.size());
}

// Sets a file's last-write time without following a link.
void set_mtime(const fs::path& path, std::int64_t ns) {
  // UTIME_OMIT leaves the access time alone. The split turns 1'600'000'000'123'456'789 into
  // 1'600'000'000 seconds and 123'456'789 nanoseconds. It works for times from the epoch on, since
  // a negative value could leave a negative nanosecond part, which the call refuses.
  timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class FileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(root / "data/a.bin", "alpha");
    test::write_file(root / "empty", "");
    test::write_file(root / "SYSTEM/User.ini", "player settings");
  }
  // Runs even when an ASSERT ends the test early. Without it a leftover hook could be called in a
  // later test with references to local variables that no longer exist.
  void TearDown() override {
    platform::fault::clear();
    test_hooks::set_after_hashed_chunk({});
  }

  // Forced by default, so the content decides unless a test asks for the shortcut. The view is a
  // local that lives until the call returns, which is long enough for the pointer passed on.
  FileCheckResult check(const FileEntry& entry, bool force = true, const CachedFile* cached = nullptr) {
    const std::optional<CachedFileView> view = cached ? std::optional<CachedFileView>(*cached) : std::nullopt;
    return check_file_entry(root, entry, force, false, view ? &*view : nullptr, cancel);
  }

  test::TempDir dir;
  // Initialised from dir, so it must be declared after it.
  fs::path root = dir / "client";
  std::atomic<bool> cancel = false;
};

TEST_F(FileCheck, Verdicts) {
  // Opening a pipe for reading normally waits for a writer, and there is none here, so the check
  // also has to reach its verdict without hanging.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  FileEntry a = entry_for("data/a.bin", "alpha");
  // Takes the entry by value, so the changes made for one case do not leak into the next.
  auto with = [](FileEntry e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    std::string name;
    FileEntry entry;
    bool force, critical_only, cancelled;
    FileCheckStatus status;
    bool record;
  };
  // The cases fix the order of the steps. Cancelling comes first, then the skip of non-critical
  // entries, then the path, so an unsafe path can end as Cancelled or Skipped. Size is compared
  // before the missing hash is noticed. Entries checked just for existence and the player's own
  // files pass despite a wrong size and digest, but without a record, because nothing was hashed.
  const Case cases[] = {
      {"proven by its digest", a, true, false, false, S::Valid, true},
      {"backslashes", with(a, [](auto& e) { e.path = "data\\a.bin"; }), true, false, false, S::Valid, true},
      {"cancel before an unsafe path", with(a, [](auto& e) { e.path = "../x"; }), true, false, true, S::Cancelled, false},
      {"not critical, unsafe, not forced", with(a, [](auto& e) { e.path = "../x"; }), false, true, false, S::Skipped, false},
      {"not critical, missing, not forced", with(a, [](auto& e) { e.path = "gone"; }), false, true, false, S::Skipped, false},
      {"not critical but forced", with(a, [](auto& e) { e.path = "gone"; }), true, true, false, S::Missing, false},
      {"critical", with(a, [](auto& e) { e.critical = true; }), false, true, false, S::Valid, true},
      {"parent component", with(a, [](auto& e) { e.path = "data/../a.bin"; }), true, false, false, S::UnsafePath, false},
      {"absolute", with(a, [](auto& e) { e.path = "/etc/passwd"; }), true, false, false, S::UnsafePath, false},
      {"missing file", with(a, [](auto& e) { e.path = "data/b.bin"; }), true, false, false, S::Missing, false},
      {"missing folder", with(a, [](auto& e) { e.path = "nope/a.bin"; }), true, false, false, S::Missing, false},
      {"file used as a folder", with(a, [](auto& e) { e.path = "data/a.bin/x"; }), true, false, false, S::Missing, false},
      {"names a folder", with(a, [](auto& e) { e.path = "data"; }), true, false, false, S::UnsafePath, false},
      {"names a pipe", with(a, [](auto& e) { e.path = "pipe"; }), true, false, false, S::UnsafePath, false},
      {"existence only", with(a, [](auto& e) { e.existence_only = true, e.original_size = 9, e.hash = kEmptyHash; }),
       true, false, false, S::Valid, false},
      {"user file", make_entry("SYSTEM\\User.ini", kEmptyHash, 1), true, false, false,
       S::Valid, false},
      {"missing user file", make_entry("system/option.ini"), true, false, false, S::Missing, false},
      {"size 0 is not compared", with(a, [](auto& e) { e.original_size = 0; }), true, false, false, S::Valid, true},
      {"size differs, no hash", with(a, [](auto& e) { e.original_size = 6, e.hash.clear(); }), true, false, false,
       S::SizeMismatch, false},
      {"no hash", with(a, [](auto& e) { e.hash.clear(); }), true, false, false, S::HashRequired, false},
      {"other digest", with(a, [](auto& e) { e.hash = kEmptyHash; }), true, false, false, S::HashMismatch, false},
      {"empty file", make_entry("empty", kEmptyHash), true, false, false, S::Valid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, false included, so the cancelled case does not affect the ones after it
    // or the checks below the loop.
    cancel = c.cancelled;
    auto result = check_file_entry(root, c.entry, c.force, c.critical_only, nullptr, cancel);
    // The path is returned exactly as the entry spells it, backslashes and unsafe forms included.
    EXPECT_EQ(result.path, c.entry.path);
    EXPECT_EQ(result.status, c.status) << to_string(result.status);
    EXPECT_EQ(result.record.has_value(), c.record);
  }

  auto empty = check(make_entry("empty", kEmptyHash));
  ASSERT_TRUE(empty.record);
  EXPECT_EQ(empty.record->size, 0u);
  EXPECT_EQ(empty.record->hash, kEmptyHash.hex());

  // A client folder that does not exist gives Missing, not an input/output error.
  auto missing_root = check_file_entry(dir / "no-client", a, true, false, nullptr, cancel);
  EXPECT_EQ(missing_root.status, S::Missing);
}

TEST_F(FileCheck, LinksStandingInForJunctionsAreRefused) {
  // Holds the same bytes as the real file, so a check that followed a link would report Valid.
  // UnsafePath can then come just from noticing the link.
  test::write_file(dir / "elsewhere/data/a.bin", "alpha");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked-root");
  fs::create_directory_symlink(dir / "elsewhere/data", root / "linked-data");
  fs::create_symlink(root / "data/a.bin", root / "data/linked.bin");
  // The target does not exist, yet the expected verdict is UnsafePath: the link itself is what
  // counts, not that nothing lies behind it.
  fs::create_symlink(root / "nowhere", root / "data/dangling.bin");

  FileEntry a = entry_for("data/a.bin", "alpha");
  EXPECT_EQ(check_file_entry(dir / "linked-root", a, true, false, nullptr, cancel).status, S::UnsafePath);
  for (std::string path : {"linked-data/a.bin", "data/linked.bin", "data/dangling.bin", "linked-data"}) {
    SCOPED_TRACE(path);
    FileEntry e = a;
    e.path = path;
    EXPECT_EQ(check(e).status, S::UnsafePath);
  }
  // The real route still passes.
  EXPECT_EQ(check(a).status, S::Valid);
}

TEST_F(FileCheck, ASeriesThroughOneWalkGivesTheVerdictsOfSingleChecks) {
  test::write_file(root / "data/sub/b.bin", "beta");
  test::write_file(root / "other/c.bin", "gamma");
  test::write_file(dir / "outside/c.bin", "gamma");
  const FileEntry a = entry_for("data/a.bin", "alpha");
  const FileEntry b = entry_for("data\\sub\\b.bin", "beta");
  const FileEntry c = entry_for("other/c.bin", "gamma");
  const FileEntry gone = entry_for("data/gone/x.bin", "x");
  const FileEntry file_as_folder = entry_for("data/a.bin/x.bin", "x");

  ClientFolderWalk walk(root);
  // The walk is shared by all calls, so folders it holds open from one entry can be used for the
  // next.
  auto walked = [&](const FileEntry& entry) { return check_file_entry(walk, entry, true, false, nullptr, cancel).status; };
  // Folders left, re-entered and missing in any order.
  const std::pair<const FileEntry*, S> series[] = {{&b, S::Valid},      {&a, S::Valid},
                                                   {&gone, S::Missing}, {&c, S::Valid},
                                                   {&b, S::Valid},      {&file_as_folder, S::Missing},
                                                   {&a, S::Valid}};
  for (const auto& [entry, status] : series) {
    SCOPED_TRACE(entry->path);
    EXPECT_EQ(walked(*entry), status);
    // A fresh check from the root must agree, so an entry's verdict does not depend on what the
    // walk visited before it.
    EXPECT_EQ(check(*entry).status, status);
  }

  // A folder swapped for a link once the walk holds it open is never followed: the walk
  // keeps looking at the folder it opened, and reaching the name afresh meets the link.
  EXPECT_EQ(walked(c), S::Valid);
  // Moving the folder does not close it for the walk, which still reaches it at its new place
  // while the old name becomes a link to outside.
  fs::rename(root / "other", dir / "moved");
  fs::create_directory_symlink(dir / "outside", root / "other");
  // Seven bytes instead of the five of "gamma" make the two folders distinguishable. SizeMismatch
  // shows that the walk looked in the moved folder; the outside copy still holds "gamma" and would
  // have been Valid.
  test::write_file(dir / "moved/c.bin", "changed");
  EXPECT_EQ(walked(c), S::SizeMismatch);
  // Needed to make the walk leave the folder "other". The next check of c must open that name
  // again and then meets the link.
  EXPECT_EQ(walked(a), S::Valid);
  EXPECT_EQ(walked(c), S::UnsafePath);
  EXPECT_EQ(check(c).status, S::UnsafePath);
}

TEST_F(FileCheck, CacheShortcutTrustsAnUnchangedSizeAndTime) {
  const fs::path file = root / "data/a.bin";
  FileEntry a = entry_for("data/a.bin", "alpha");
  set_mtime(file, 1'600'000'000'123'456'789);
  auto first = check(a);
  ASSERT_EQ(first.status, S::Valid);
  ASSERT_TRUE(first.record);
  EXPECT_EQ(first.record->modified, (platform::FileTime{1'600'000'000, 123'456'789}));
  EXPECT_EQ(first.record->size, 5u);
  EXPECT_EQ(first.record->hash, a.hash.hex());

  // Same size and time, other content: the record vouches for it unless forced.
  test::write_file(file, "omega");
  // Restores the old time, as writing has moved it. "omega" has five bytes like "alpha", so size
  // and time give no hint of the new content.
  set_mtime(file, 1'600'000'000'123'456'789);
  const CachedFile cached = *first.record;
  auto shortcut = check(a, false, &cached);
  EXPECT_EQ(shortcut.status, S::Valid);
  // The shortcut hands the cached record back, so the caller can keep it just as it keeps a new
  // one.
  EXPECT_EQ(shortcut.record, cached);
  EXPECT_EQ(check(a, true, &cached).status, S::HashMismatch);

  // Any difference of time, size or hash sends the check to the content.
  const platform::FileTime later{cached.modified.seconds, cached.modified.nanoseconds + 1};
  // Each record differs from the true one in a single field, so each comparison is tested alone.
  // The file now holds "omega", so HashMismatch proves that the content was read; a wrongly taken
  // shortcut would say Valid.
  for (CachedFile other : {CachedFile{cached.hash, cached.size, later},
                           CachedFile{cached.hash, cached.size + 1, cached.modified},
                           CachedFile{kEmptyHash.hex(), cached.size, cached.modified}}) {
    EXPECT_EQ(check(a, false, &other).status, S::HashMismatch);
  }
}

TEST_F(FileCheck, LastWriteTimesFarFromTheEpoch) {
  // Times the file systems allow but 64-bit nanoseconds cannot hold still give a verdict,
  // and a changed time is still a change.
  FileEntry a = entry_for("data/a.bin", "alpha");
  const fs::path file = root / "data/a.bin";
  // The first time, multiplied by 1'000'000'000, is about 1.04e19 and exceeds the signed 64-bit
  // limit of about 9.22e18. The other two lie before the epoch; -1 second with 5 nanoseconds is a
  // moment just after one second before it.
  for (std::int64_t seconds : {std::int64_t{10'413'792'000}, std::int64_t{-2'000'000'000}, std::int64_t{-1}}) {
    SCOPED_TRACE(seconds);
    // Seconds and nanoseconds are given separately because set_mtime takes one 64-bit nanosecond
    // count, which could not hold the first value.
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto result = check(a);
    ASSERT_EQ(result.status, S::Valid);
    ASSERT_TRUE(result.record);
    EXPECT_EQ(check(a, false, &*result.record).status, S::Valid);
    // Moves the time by a single nanosecond, the smallest change that must still be noticed.
    times[1].tv_nsec = 6;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    CachedFile altered = *result.record;
    altered.hash = kEmptyHash.hex();  // a shortcut taken by mistake would pass this record
    // Entry and record now agree on a wrong digest, so the time is all that stands against the
    // shortcut. Reading "alpha" then gives HashMismatch.
    a.hash = kEmptyHash;
    EXPECT_EQ(check(a, false, &altered).status, S::HashMismatch);
    a.hash = test::hash_of("alpha");
  }
}

TEST_F(FileCheck, FileChangedWhileItIsHashed) {
  const fs::path file = root / "big.bin";
  // 3,145,745 bytes, so there is still content to read after the first 1,048,576, when the hook
  // makes its change.
  const std::string content(3 * 1048576 + 17, 'x');
  FileEntry big = entry_for("big.bin", content);
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // Overwrites byte 0 after it has been hashed and leaves the size alone. The digest would still
  // match the entry, so the new last-write time is what gives the change away.
  auto rewrite_in_place = [&] {
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "y", 1, 0), 1);
    ::close(fd);
  };
  const Case cases[] = {
      {"appended", [&] { std::ofstream(file, std::ios::app) << "more"; }},
      {"truncated", [&] { fs::resize_file(file, 1048576); }},
      {"rewritten", rewrite_in_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the full content, since the previous case left the file longer,
    // shorter or altered.
    test::write_file(file, content);
    set_mtime(file, 1'000'000'000'000'000'000);  // a write afterwards moves it to now
    // Shows that the untouched file passes, so the later verdict is due to the change and not to
    // the setup.
    ASSERT_EQ(check(big).status, S::Valid);
    bool done = false;
    test_hooks::set_after_hashed_chunk([&](const fs::path& path, std::uint64_t total) {
      EXPECT_EQ(path, file);
      if (!done && total == 1048576) {
        done = true;
        c.change();
      }
    });
    EXPECT_EQ(check(big).status, S::ChangedDuringRead);
    // The hook refers to done and c, which end with this round of the loop.
    test_hooks::set_after_hashed_chunk({});
  }

  // A cancel between two chunks stops the check before the next read.
  test::write_file(file, content);
  int chunks = 0;
  test_hooks::set_after_hashed_chunk([&](const fs::path&, std::uint64_t) {
    ++chunks;
    cancel = true;
  });
  EXPECT_EQ(check(big).status, S::Cancelled);
  // More than two further chunks were waiting, so a count of one shows that the check stopped at
  // the first opportunity.
  EXPECT_EQ(chunks, 1);
}

TEST_F(FileCheck, InputOutputFailuresBecomeStatuses) {
  using platform::fault::Op;
  namespace fault = platform::fault;
  FileEntry a = entry_for("data/a.bin", "alpha");
  struct Case {
    Op op;
    int error;
    int nth;
    std::string path_part;
    FileCheckStatus status;
  };
  // Not all errors are alike: a missing name becomes Missing, and ELOOP, which an open that
  // refuses links reports for a link, becomes UnsafePath. The others keep the system's text and
  // number. The last two rows fail at a folder on the way and at the root itself, and the same
  // text must come through.
  const Case cases[] = {
      {Op::Open, EACCES, 1, "a.bin", S::io_error("Permission denied (os error 13)")},
      {Op::Open, ENOENT, 1, "a.bin", S::Missing},
      {Op::Open, ELOOP, 1, "a.bin", S::UnsafePath},
      {Op::Read, EIO, 1, "a.bin", S::io_error("Input/output error (os error 5)")},
      {Op::Metadata, EACCES, 1, "a.bin", S::io_error("Permission denied (os error 13)")},
      {Op::Open, EACCES, 1, "client/data", S::io_error("Permission denied (os error 13)")},
      {Op::Open, EACCES, 1, "client", S::io_error("Permission denied (os error 13)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.status));
    // Drops the fault of the previous case first, so it cannot decide this one.
    fault::clear();
    fault::inject(c.op, c.error, c.nth, c.path_part);
    auto result = check(a);
    EXPECT_EQ(result.status, c.status) << to_string(result.status);
    EXPECT_FALSE(result.record);
  }
}

TEST(FileCheckStatusText, DisplayForms) {
  const std::pair<FileCheckStatus, std::string> cases[] = {
      {S::Valid, "Valid"},
      {S::Missing, "Missing"},
      {S::SizeMismatch, "SizeMismatch"},
      {S::HashMismatch, "HashMismatch"},
      {S::HashRequired, "HashRequired"},
      {S::Skipped, "Skipped"},
      {S::Cancelled, "Cancelled"},
      {S::ChangedDuringRead, "ChangedDuringRead"},
      {S::UnsafePath, "UnsafePath"},
      {S::io_error("Permission denied (os error 13)"), "IoError(\"Permission denied (os error 13)\")"},
      {S::io_error("a \"b\" c:\\d\ne\tf\rg"), R"(IoError("a \"b\" c:\\d\ne\tf\rg"))"},
      {S::io_error(std::string("nul") + '\0' + "x\x01\x7f\u0085Ошибка'"), R"(IoError("nul\0x\u{1}\u{7f}\u{85}Ошибка'"))"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(to_string(status), text);
    // Formatting through fmt must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}: {}", "a", status), "a: " + text);
  }
}

}  // namespace
}  // namespace mirval
