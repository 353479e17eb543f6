/*
 * Exercises the files a migration keeps in the data folder: the done marker, the pending bundle,
 * the temporary file that writes pass through, and the lock. Real temporary folders are used, and
 * failures are provoked either by putting a folder or file in the way or by injecting an error for
 * a matching path. An injected fault is shared state, so it is armed just before the call under
 * test and cleared before the results are asserted. Failures are compared by their exact texts,
 * because the text is what tells one failed step from another.
 */
#include "core/migration/migration_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/migration/legacy_bundle.h"
#include "platform/fault_injection.h"
#include "support/temp_dir.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

TEST(MigrationFiles, DoneMarkerTable) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: absent; "<folder>": a folder
    // Three outcomes are told apart: false for no marker, true for a well-formed one, and an error
    // for anything else.
    std::expected<bool, std::string> result;
  };
  const std::string corrupt = "Повреждён маркер переноса; требуется диагностика";
  // The length decides which error appears. 63 digits are read and then found corrupt, while 64
  // digits plus a newline make 65 bytes and hit the reader's cap before the digits are judged.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"64 lower-case digits", std::string(32, 'a') + std::string(32, '0'), true},
      {"64 upper-case digits", std::string(32, 'F') + std::string(32, '9'), true},
      {"63 digits", std::string(63, 'a'), std::unexpected(corrupt)},
      {"a z", std::string(63, 'a') + "z", std::unexpected(corrupt)},
      {"empty", std::string(), std::unexpected(corrupt)},
      {"65 bytes: the cap", std::string(64, 'a') + "\n", std::unexpected(std::string(kBundleRefused))},
      {"a folder", "<folder>", std::unexpected(std::string("Не удалось открыть защищённый перенос"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    // An empty optional equals no string, so the absent case passes both branches and leaves the
    // folder empty.
    if (c.content == "<folder>") {
      fs::create_directories(data / "migration.done");
    } else if (c.content) {
      test::write_file(data / "migration.done", *c.content);
    }
    EXPECT_EQ(check_migration_done(data.path()), c.result);
  }
}

TEST(MigrationFiles, WriterReplacesThroughTheTemporaryFileAndNamesItsFailures) {
  test::TempDir data;
  const fs::path target = data / "migration.done";
  ASSERT_TRUE(write_migration_file(target, "one"));
  ASSERT_TRUE(write_migration_file(target, "two"));
  EXPECT_EQ(test::read_file(target), "two");
  EXPECT_FALSE(fs::exists(data / "migration.tmp"));

  // The temporary file cannot be created: a folder holds its name.
  fs::create_directories(data / "migration.tmp");
  EXPECT_EQ(write_migration_file(data / "migration.pending", "x").error(), "Не удалось сохранить перенос");
  fs::remove(data / "migration.tmp");
  // The move fails: a non-empty folder holds the target's name; the temporary file stays.
  fs::create_directories(data / "migration.pending" / "inside");
  EXPECT_EQ(write_migration_file(data / "migration.pending", "x").error(), "Не удалось завершить сохранение переноса");
  EXPECT_EQ(test::read_file(data / "migration.tmp"), "x");
  // Neither failed write may touch a file stored earlier under another name.
  EXPECT_EQ(test::read_file(target), "two");
}

TEST(MigrationFiles, StorageFaultsGiveTheirTexts) {
  using platform::fault::Op;
  struct Case {
    Op op;
    // Selects the path that the fault applies to. The rename is matched by its target, while the
    // three earlier steps are matched by the temporary file.
    const char* path_part;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {Op::Open, "migration.tmp", "Не удалось сохранить перенос"},
      {Op::Write, "migration.tmp", "Не удалось сохранить перенос"},
      {Op::Flush, "migration.tmp", "Не удалось сохранить перенос"},
      {Op::Rename, "migration.pending", "Не удалось завершить сохранение переноса"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_part);
    test::TempDir data;
    platform::fault::inject(c.op, EIO, 1, c.path_part);
    auto written = write_migration_file(data / "migration.pending", "bundle");
    // Clear before asserting: a failed ASSERT leaves the function at once, and a fault still armed
    // would then disturb later tests.
    platform::fault::clear();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
    EXPECT_FALSE(fs::exists(data / "migration.pending"));
    // The next write succeeds.
    ASSERT_TRUE(write_migration_file(data / "migration.pending", "bundle"));
    // What a failed attempt left behind must not block the next write, including the case where
    // the rename failed after the temporary file was complete.
    EXPECT_EQ(test::read_file(data / "migration.pending"), "bundle");
  }
}

// The rarer failures of storing, locking and reading back, each with its own text.
TEST(MigrationFiles, ProtectionLockAndReadFailuresGiveTheirTexts) {
  using platform::fault::Op;
  // Keys for protecting data are looked up under the home folder, so the test gets one of its own.
  // XDG_CONFIG_HOME is unset so that it cannot point elsewhere.
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // The same nonce goes into the bundle and beside it into the store call, so the failures below
  // come from the injected faults and not from a refused bundle.
  const std::string nonce(64, 'a');
  const std::string bundle =
      R"({"version":1,"appId":"mirval-electron-launcher","nonce":")" + nonce + R"(","source":")" +
      std::string(64, 'c') + R"(","accounts":[],"tabs":[],"keybinds":{},"shortcuts":{},"defaultServer":"2",)" +
      R"("settings":{"gamePath":"","checkOnStartup":true,"autoDownload":true,"accountsFormCollapsed":false}})";
  struct Case {
    const char* name;
    Op op;
    const char* path_part;
    std::string_view text;
  };
  // The lock case injects an I/O error, not a held lock, and still expects the text for a
  // migration already running: the two are reported alike.
  const std::vector<Case> cases = {
      {"the key cannot be read", Op::Open, "mirval-data-protection", "Не удалось защитить перенос DPAPI"},
      {"the lock file cannot be opened", Op::Open, "migration.lock", "Не удалось открыть блокировку переноса"},
      {"the lock fails other than held", Op::Lock, "migration.lock", "Перенос уже выполняется"},
      {"the pending file cannot be opened", Op::Open, "migration.pending", "Не удалось открыть защищённый перенос"},
      {"the pending file cannot be read", Op::Read, "migration.pending", kBundleRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    // Cases on the pending file test the reader and need a stored bundle first. It is stored
    // before the fault is armed, since storing touches the same path.
    const bool reading = std::string_view(c.path_part) == "migration.pending";
    if (reading) {
      ASSERT_TRUE(store_migration_bundle(data.path(), bundle, nonce));
    }
    platform::fault::inject(c.op, EIO, 1, c.path_part);
    // Starts out as success, so a read that unexpectedly works leaves it unchanged and trips the
    // ASSERT below.
    std::expected<void, std::string> failed;
    if (reading) {
      if (auto read = read_protected_migration(data / "migration.pending", kMaxPendingBytes); !read) {
        failed = std::unexpected(read.error());
      }
    } else {
      failed = store_migration_bundle(data.path(), bundle, nonce);
    }
    platform::fault::clear();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
    if (!reading) {
      EXPECT_FALSE(fs::exists(data / "migration.pending"));
    }
  }
}

TEST(MigrationFiles, ReaderCapsAndLockIsExclusive) {
  test::TempDir data;
  // The content is plain text without the migration header, and the reader returns it as it is: it
  // checks size only. The cap is inclusive, so 10 bytes pass with a cap of 10 and are refused with
  // 9.
  test::write_file(data / "f", std::string(10, 'x'));
  EXPECT_EQ(read_protected_migration(data / "f", 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read_protected_migration(data / "f", 9).error(), kBundleRefused);
  EXPECT_EQ(read_protected_migration(data / "absent", 9).error(), "Не удалось открыть защищённый перенос");

  // Neither level of this path exists yet; taking the lock creates both.
  const fs::path folder = data / "new" / "data";
  auto first = lock_migration(folder);
  ASSERT_TRUE(first) << first.error();
  // The second attempt comes from the same process and is still refused, so the lock excludes
  // other holders inside one process too.
  EXPECT_EQ(lock_migration(folder).error(), "Перенос уже выполняется");
  // Overwriting the result with an error destroys the lock it held, which releases it. The file
  // stays on disk afterwards, so its presence does not mean that the lock is held.
  first = std::unexpected(std::string("released"));
  EXPECT_TRUE(lock_migration(folder));
  EXPECT_TRUE(fs::exists(folder / "migration.lock"));
  test::write_file(data / "file", "");
  EXPECT_EQ(lock_migration(data / "file" / "sub").error(), "Не удалось создать каталог переноса");
}

}  // namespace
}  // namespace mirval::migration
