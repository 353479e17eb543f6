/*
 * Sets launcher, backup, record and attempt files on disk to a chosen state, runs the recovery
 * functions on them and compares the bytes left behind. The fixture resolves a layout in a
 * temporary folder. A parameterized test takes one procedure through a table of file states, and
 * the single tests cover record parsing, publishing, links, hashing, the snapshot and the update
 * lock. Launchers are short strings, since recovery tells them apart by digest. Injected faults
 * and the working folder outlive a test body, so they are reset before the assertions that follow.
 */
#include "updater/recovery_record.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/common/sha256.h"
#include "platform/fault_injection.h"
#include "platform/share_mode.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "updater/update_lock.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

// The record carries the digests of kOld and kNew; kOther matches neither. The three strings are
// 18 bytes each, so a comparison by size could not tell them apart.
const std::string kOld = "old launcher bytes";
const std::string kNew = "new launcher bytes";
const std::string kOther = "some other program";
// 32 lower-case hex digits. InvalidRecordsChangeNothing shows that upper-case letters or dashes
// make the record invalid.
const std::string kAttempt = "0123456789abcdef0123456789abcdef";

// Gives nullopt for an absent file, so that absent and empty stay distinct in comparisons.
std::optional<std::string> content(const fs::path& path) {
  // symlink_status does not follow links, so a dangling link counts as present instead of passing
  // for an absent file.
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return test::read_file(path);
}

// Without a text nothing is written, and an existing file is not removed either: callers rely on
// starting from a fresh folder.
void put(const fs::path& path, const std::optional<std::string>& text) {
  if (text) test::write_file(path, *text);
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher file does not exist yet at this point; resolving needs its folder, not the
    // file.
    auto resolved = resolve_launcher_layout(dir.path() / "brightgate");
    ASSERT_TRUE(resolved) << resolved.error().text();
    layout = *resolved;
  }

  // Positional: the original's digest comes before the candidate's. Swapping them would make
  // recovery take the new launcher for the one to restore.
  Journal journal(JournalPhase phase) const { return Journal{1, kAttempt, sha256_hex(kOld), sha256_hex(kNew), phase}; }

  void write_record(const std::string& text) { test::write_file(layout.recovery, text); }

  // The attempt folder as the transaction leaves it before the swap.
  fs::path fill_attempt_folder() {
    fs::path attempt = layout.attempt_folder(kAttempt);
    test::write_file(attempt / "candidate.exe", kNew);
    test::write_file(attempt / "original.exe", kOld);
    test::write_file(attempt / "ready.json", "{}");
    // Half a record, as a cut-off write would leave it. The successful table rows expect the whole
    // folder gone, so this leftover must not stop the cleanup.
    test::write_file(attempt / "recovery.tmp", "{");
    return attempt;
  }

  test::TempDir dir;
  LauncherLayout layout;
};

TEST_F(RecoveryTest, LayoutNamesTheFilesBesideTheCanonicalFolder) {
  fs::create_directory(dir / "real");
  // Reaching the launcher through a linked folder must give the same paths as the direct way, or
  // two runs could look for the record in different places.
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto resolved = resolve_launcher_layout(dir / "linked" / "brightgate");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->folder, dir / "real");
  EXPECT_EQ(resolved->exe, dir / "real" / "brightgate");
  EXPECT_EQ(resolved->rollback, dir / "real" / "brightgate.rollback");
  EXPECT_EQ(resolved->previous, dir / "real" / "brightgate.previous");
  EXPECT_EQ(resolved->recovery, dir / "real" / "brightgate.update-recovery.json");

  // A bare file name resolves against the working folder.
  fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the assertion, because
  // a failing ASSERT returns at once and would leave later tests inside a temporary folder.
  fs::current_path(dir / "real");
  auto bare = resolve_launcher_layout("brightgate");
  fs::current_path(cwd);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->exe, dir / "real" / "brightgate");

  auto missing = resolve_launcher_layout(dir / "absent" / "brightgate");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("missing install directory: ")) << missing.error().text();
  // Appending an empty name leaves a trailing separator, so the path has a folder that exists but
  // no file name.
  EXPECT_EQ(resolve_launcher_layout(dir.path() / "").error().text(), "missing launcher filename");
}

// One start state and the state expected afterwards. An empty optional means that the file is
// absent, before or after; rows with an error repeat their start state.
struct RecoveryCase {
  const char* name;
  JournalPhase phase;
  std::optional<std::string> exe, rollback, previous;
  const char* error;  // nullptr: recovery succeeds
  std::optional<std::string> exe_after, rollback_after, previous_after;
};

// The phase decides the direction. With exe kNew and rollback kOld, AwaitingStartup ends with exe
// kOld and no rollback, while Confirmed keeps kNew and moves kOld to previous, replacing a kOther
// there. A new launcher without its backup is refused while awaiting, since nothing is left to
// restore.
const RecoveryCase kRecoveryCases[] = {
    // Published record, nothing moved yet.
    {"AwaitingOldNoBackup", JournalPhase::AwaitingStartup, kOld, {}, {}, nullptr, kOld, {}, {}},
    // The snapshot already became the backup.
    {"AwaitingOldWithBackup", JournalPhase::AwaitingStartup, kOld, kOld, {}, nullptr, kOld, {}, {}},
    // The new launcher on trial, or the path emptied by a cut-off move: the old one returns.
    {"AwaitingNewRestores", JournalPhase::AwaitingStartup, kNew, kOld, {}, nullptr, kOld, {}, {}},
    {"AwaitingNothingRestores", JournalPhase::AwaitingStartup, {}, kOld, kOther, nullptr, kOld, {}, kOther},
    {"AwaitingNewWithoutBackup", JournalPhase::AwaitingStartup, kNew, {}, {}, "verified rollback backup is missing", kNew,
     {}, {}},
    {"AwaitingNothingWithoutBackup", JournalPhase::AwaitingStartup, {}, {}, {}, "verified rollback backup is missing", {},
     {}, {}},
    {"AwaitingForeignInstalled", JournalPhase::AwaitingStartup, kOther, kOld, {},
     "installed launcher differs from the recovery record", kOther, kOld, {}},
    {"AwaitingForeignNoBackup", JournalPhase::AwaitingStartup, kOther, {}, {},
     "installed launcher differs from the recovery record", kOther, {}, {}},
    {"ForeignBackupAwaiting", JournalPhase::AwaitingStartup, kNew, kOther, {},
     "rollback backup differs from the recovery record", kNew, kOther, {}},
    {"ForeignBackupConfirmed", JournalPhase::Confirmed, kNew, kOther, {},
     "rollback backup differs from the recovery record", kNew, kOther, {}},
    // Confirmed: the new launcher stays and the old one becomes ".previous".
    {"ConfirmedKeepsPrevious", JournalPhase::Confirmed, kNew, kOld, kOther, nullptr, kNew, {}, kOld},
    {"ConfirmedAlreadyMoved", JournalPhase::Confirmed, kNew, {}, kOld, nullptr, kNew, {}, kOld},
    {"ConfirmedPreviousMissing", JournalPhase::Confirmed, kNew, {}, {}, "verified previous launcher is missing", kNew, {},
     {}},
    {"ConfirmedPreviousForeign", JournalPhase::Confirmed, kNew, {}, kOther, "verified previous launcher is missing", kNew,
     {}, kOther},
    {"ConfirmedOldInstalled", JournalPhase::Confirmed, kOld, kOld, {},
     "acknowledged launcher differs from the recovery record", kOld, kOld, {}},
    {"ConfirmedNothingInstalled", JournalPhase::Confirmed, {}, kOld, {},
     "acknowledged launcher differs from the recovery record", {}, kOld, {}},
};

// Uses WithParamInterface because RecoveryTest already derives from ::testing::Test; TestWithParam
// would bring in that base a second time.
class RecoveryTable : public RecoveryTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTable, FinishesUndoesOrRefuses) {
  const RecoveryCase& c = GetParam();
  put(layout.exe, c.exe);
  put(layout.rollback, c.rollback);
  put(layout.previous, c.previous);
  // Kept as text so that a refusal can be checked against the exact bytes, not just a record that
  // parses alike.
  const std::string record = journal_json(journal(c.phase));
  write_record(record);
  fs::path attempt = fill_attempt_folder();

  auto result = recover_interrupted_update(layout);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    // A refusal changes nothing, the record included.
    EXPECT_EQ(content(layout.recovery), record);
    EXPECT_TRUE(fs::exists(attempt / "candidate.exe"));
  } else {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(fs::exists(layout.recovery));
    EXPECT_FALSE(fs::exists(attempt));
  }
  // Checked for both outcomes: a refusal must leave the three files as they were, and a success
  // must reach the row's end state.
  EXPECT_EQ(content(layout.exe), c.exe_after);
  EXPECT_EQ(content(layout.rollback), c.rollback_after);
  EXPECT_EQ(content(layout.previous), c.previous_after);
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(AllStates, RecoveryTable, ::testing::ValuesIn(kRecoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The files here would be refused or cleaned up if a record existed. Without one there are no
// digests to judge them by, so even the attempt folder stays.
TEST_F(RecoveryTest, NoRecordMeansNothingToDo) {
  put(layout.exe, kNew);
  put(layout.rollback, kOther);
  fs::path attempt = fill_attempt_folder();
  ASSERT_TRUE(recover_interrupted_update(layout));
  EXPECT_EQ(content(layout.rollback), kOther);
  EXPECT_TRUE(fs::exists(attempt / "candidate.exe"));
}

TEST_F(RecoveryTest, InvalidRecordsChangeNothing) {
  const std::string old_digest = sha256_hex(kOld);
  const std::string new_digest = sha256_hex(kNew);
  // Builds the text by hand because journal_json starts from a typed Journal and could not express
  // a version of 256 or a repeated field.
  auto record = [&](std::string version, std::string attempt, std::string original, std::string extra = "") {
    return "{\"version\":" + version + ",\"attempt\":\"" + attempt + "\",\"original\":\"" + original +
           "\",\"candidate\":\"" + new_digest + "\",\"phase\":\"AwaitingStartup\"" + extra + "}";
  };
  // An empty second string means that just the message's prefix is checked. Version 2 gets the
  // plain error, while 256, one past the largest 8-bit value, gets one naming the field. substr(1)
  // leaves 63 digits, and 4097 spaces are one byte over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {record("1", kAttempt, old_digest, ",\"extra\":1"), "invalid launcher recovery record: unknown field `extra`"},
      {record("2", kAttempt, old_digest), "invalid launcher recovery record"},
      {record("256", kAttempt, old_digest), "invalid launcher recovery record: invalid value for `version`"},
      {record("1", "0123456789ABCDEF0123456789abcdef", old_digest), "invalid launcher recovery record"},
      {record("1", "01234567-89ab-cdef-0123-456789abcdef", old_digest), "invalid launcher recovery record"},
      {record("1", kAttempt, old_digest.substr(1)), "invalid launcher recovery record"},
      {record("1", kAttempt, old_digest, ",\"phase\":\"Confirmed\""), ""},
      {record("1", kAttempt, old_digest) + " x", ""},
      {std::string(4097, ' '), "oversized launcher recovery record"},
  };
  // With a valid record this state would bring kOld back, so an unchanged exe shows that the bad
  // record was not acted on.
  put(layout.exe, kNew);
  put(layout.rollback, kOld);
  for (const auto& [text, expected] : cases) {
    write_record(text);
    auto result = recover_interrupted_update(layout);
    ASSERT_FALSE(result) << text;
    if (expected.empty()) {
      EXPECT_TRUE(result.error().text().starts_with("invalid launcher recovery record: ")) << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), expected);
    }
    EXPECT_EQ(content(layout.exe), kNew);
    EXPECT_EQ(content(layout.rollback), kOld);
    EXPECT_EQ(content(layout.recovery), text);
  }
  // Upper-case digests are valid (and white space may follow the object) up to 4096 bytes.
  std::string upper = old_digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string valid = record("1", kAttempt, upper);
  // Pads with line breaks to exactly 4096 bytes, the accepted side of the limit that the 4097-byte
  // case exceeds.
  valid.resize(4096, '\n');
  auto parsed = parse_journal(valid);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->original, upper);
  write_record(valid);
  // ... but never equal to a launcher's digest, so nothing matches and nothing moves.
  EXPECT_EQ(recover_interrupted_update(layout).error().text(), "rollback backup differs from the recovery record");
}

TEST_F(RecoveryTest, PublishWritesTheCompactRecordThroughTheAttemptFolder) {
  Journal record = journal(JournalPhase::AwaitingStartup);
  // The record is first written as recovery.tmp in this folder, so the folder has to exist before
  // publishing.
  fs::create_directories(layout.attempt_folder(kAttempt));
  ASSERT_TRUE(publish_recovery_record(record, layout));
  EXPECT_EQ(content(layout.recovery), "{\"version\":1,\"attempt\":\"" + kAttempt + "\",\"original\":\"" +
                                          sha256_hex(kOld) + "\",\"candidate\":\"" + sha256_hex(kNew) +
                                          "\",\"phase\":\"AwaitingStartup\"}");
  EXPECT_FALSE(fs::exists(layout.attempt_folder(kAttempt) / "recovery.tmp"));
  // The journal passed in still says AwaitingStartup; the function sets the confirmed phase itself
  // and replaces the record already in place.
  ASSERT_TRUE(publish_confirmed_record(record, layout));
  auto read = read_recovery_record(layout);
  // Two layers: the call succeeded, and it found a record.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->phase, JournalPhase::Confirmed);
}

TEST_F(RecoveryTest, LinksAndFoldersInPlaceOfRecoveryPathsAreRefused) {
  put(layout.exe, kOld);
  // Holds the right bytes on purpose: followed through a link it would match the original's
  // digest, so the refusals below come from the link and not from the content.
  test::write_file(dir / "elsewhere", kOld);
  const std::string unsafe = "unsafe launcher recovery path: ";

  fs::create_directory(layout.recovery);
  EXPECT_EQ(recover_interrupted_update(layout).error().text(), unsafe + layout.recovery.string());
  Journal record = journal(JournalPhase::AwaitingStartup);
  fs::create_directories(layout.attempt_folder(kAttempt));
  EXPECT_EQ(publish_recovery_record(record, layout).error().text(), unsafe + layout.recovery.string());
  // Each obstacle is removed before the next one is set up, otherwise the earlier path would be
  // reported again.
  fs::remove(layout.recovery);

  fs::create_symlink(dir / "elsewhere", layout.rollback);
  EXPECT_EQ(check_legacy_rollback(layout).error().text(), unsafe + layout.rollback.string());
  write_record(journal_json(record));
  EXPECT_EQ(recover_interrupted_update(layout).error().text(), unsafe + layout.rollback.string());
  // The refusal must leave the link itself alone, neither deleting it nor moving it into place as
  // a launcher.
  EXPECT_TRUE(fs::is_symlink(layout.rollback));
  fs::remove(layout.rollback);
  fs::remove(layout.recovery);

  // Opening the lock through a link would lock a file elsewhere, and updaters of this folder might
  // then not exclude each other.
  fs::create_symlink(dir / "elsewhere", layout.folder / ".launcher-update.lock");
  EXPECT_EQ(lock_launcher_update(layout).error().text(),
            unsafe + (layout.folder / ".launcher-update.lock").string());
}

TEST_F(RecoveryTest, LegacyRollbackIsDeletedOnlyWhenIdentical) {
  put(layout.exe, kOld);
  put(layout.rollback, kOld);
  // No record exists here, so the comparison is with the installed launcher: an identical backup
  // is redundant and can go.
  ASSERT_TRUE(check_legacy_rollback(layout));
  EXPECT_FALSE(fs::exists(layout.rollback));

  // A differing backup may be the last copy of the original, so it is kept and the error says
  // where it is.
  put(layout.rollback, kOther);
  EXPECT_EQ(check_legacy_rollback(layout).error().text(),
            "unfinished legacy rollback; original retained at " + layout.rollback.string());
  EXPECT_EQ(content(layout.rollback), kOther);
}

TEST_F(RecoveryTest, AttemptFolderKeepsFilesThatAreNotWhatTheRecordSays) {
  put(layout.exe, kNew);
  put(layout.rollback, kOld);
  write_record(journal_json(journal(JournalPhase::AwaitingStartup)));
  fs::path attempt = fill_attempt_folder();
  // This content no longer has the candidate digest from the record. Recovery still succeeds and
  // clears its own files, but leaves this one, and with it the folder.
  test::write_file(attempt / "candidate.exe", "tampered");
  ASSERT_TRUE(recover_interrupted_update(layout));
  EXPECT_EQ(content(layout.exe), kOld);
  EXPECT_EQ(content(attempt / "candidate.exe"), "tampered");
  EXPECT_FALSE(fs::exists(attempt / "original.exe"));
  EXPECT_FALSE(fs::exists(attempt / "ready.json"));
}

TEST_F(RecoveryTest, ARecordThatCannotBeDeletedIsFinishedByTheNextRun) {
  put(layout.exe, kNew);
  put(layout.rollback, kOld);
  write_record(journal_json(journal(JournalPhase::AwaitingStartup)));
  // Fails the first deletion of a path with this ending. The launcher has been restored by then,
  // and just the record stays behind.
  platform::fault::inject(platform::fault::Op::Unlink, EACCES, 1, ".update-recovery.json");
  auto first = recover_interrupted_update(layout);
  platform::fault::clear();
  ASSERT_FALSE(first);
  EXPECT_EQ(content(layout.exe), kOld);
  EXPECT_TRUE(fs::exists(layout.recovery));
  // The installed file now has the original's digest, as in the AwaitingOld rows, so the second
  // run has no launcher to restore and finishes by deleting the record.
  ASSERT_TRUE(recover_interrupted_update(layout));
  EXPECT_EQ(content(layout.exe), kOld);
  EXPECT_FALSE(fs::exists(layout.recovery));
}

TEST_F(RecoveryTest, AWriterMakesHashingFail) {
  put(layout.exe, kOld);
  platform::OpenOptions write;
  write.write = true;
  // The writer itself shares everything; the conflict comes from the hashing side, which does not
  // accept a file open for writing because its bytes could change during the read.
  auto writer = platform::open_shared(layout.exe, write, platform::ShareMode::All);
  ASSERT_TRUE(writer);
  auto hashed = hash_file_if_present(layout.exe);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().text(), platform::io_error_text(platform::os_error(platform::kSharingViolation)));
  writer->close();
  EXPECT_EQ(*hash_file_if_present(layout.exe), sha256_hex(kOld));
  // An absent file is a success holding nullopt, not an error, so callers can tell it from a file
  // that could not be read.
  EXPECT_EQ(*hash_file_if_present(dir / "absent"), std::nullopt);
}

TEST_F(RecoveryTest, SnapshotIsACopyHashedFromDisk) {
  put(layout.exe, kOld);
  // Digest and copy are checked separately: a correct digest alone would not show that the copy
  // reached the disk whole.
  auto digest = snapshot_original_launcher(layout.exe, dir / "snapshot");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(kOld));
  EXPECT_EQ(content(dir / "snapshot"), kOld);
  // An existing snapshot is never overwritten.
  EXPECT_FALSE(snapshot_original_launcher(layout.exe, dir / "snapshot"));
}

TEST_F(RecoveryTest, UpdateLockConflictsWithinOneProcess) {
  auto first = lock_launcher_update(layout);
  ASSERT_TRUE(first);
  // Tells a lock held by another updater from other reasons why locking may fail.
  bool held_elsewhere = false;
  auto second = lock_launcher_update(layout, &held_elsewhere);
  ASSERT_FALSE(second);
  EXPECT_TRUE(held_elsewhere);
  EXPECT_TRUE(second.error().text().starts_with("another updater is replacing this launcher: "))
      << second.error().text();
  *first = UpdateLock{};
  // Assigning an empty UpdateLock gave up the first one. The lock taken here is a temporary and
  // ends with the statement.
  EXPECT_TRUE(lock_launcher_update(layout));
  // The file stays after release, so its presence does not mean that an update is running.
  EXPECT_TRUE(fs::exists(layout.folder / ".launcher-update.lock"));
}

TEST_F(RecoveryTest, UpdateLockConflictsAcrossProcessesAndEndsWithTheHolder) {
  // ready carries one byte from the child, telling whether it got the lock; release keeps the
  // child blocked in read until the parent closes the write end.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]);
    // Taken after the fork, so the child alone holds it. The child closed its copy of the write
    // end first, since with that open its read would never see the end of the pipe.
    auto lock = lock_launcher_update(layout);
    char byte = lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried to lock, so the attempt below cannot come too early.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  bool held_elsewhere = false;
  EXPECT_FALSE(lock_launcher_update(layout, &held_elsewhere));
  EXPECT_TRUE(held_elsewhere);
  ::close(release[1]);  // the holder ends
  int status = 0;
  // The child must be gone before the next attempt; the wait is bounded so that a stuck child
  // fails the test instead of hanging it.
  ASSERT_TRUE(mirval::test::reap_within(holder, status));
  // The child left through _exit, which runs no destructors, so the lock was freed by the end of
  // the process and not by UpdateLock. A crashed updater therefore does not block the next one.
  EXPECT_TRUE(lock_launcher_update(layout));
  // release[1] is left out because closing it was the signal to the child; its number may already
  // be in use again.
  for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

}  // namespace
}  // namespace mirval::updater
