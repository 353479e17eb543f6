// The start-up migration inside the real brightgate: the retry while the older launcher is
// still open during the updater's hand-over, the starts that run no migration, and the
// start after a crash at each write of an import.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounts_storage.h"
#include "core/common/sha256.h"
#include "core/migration/migration_files.h"
#include "core/migration/startup_migration.h"
#include "support/child_process.h"
#include "support/legacy_stand_in.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNonce(64, 'b');

std::string bundle() {
  return R"({"version":1,"appId":"mirval-electron-launcher","nonce":")" + kNonce + R"(","source":")" +
         std::string(64, 'c') + R"(","accounts":[{"id":1,"login":"One","password":"p1"}],"tabs":[],"keybinds":{},)"
         R"("shortcuts":{},"defaultServer":"1","settings":{"gamePath":"","checkOnStartup":true,"autoDownload":true,)"
         R"("accountsFormCollapsed":false}})";
}

// Polls `condition` until it holds or a generous limit passes (a loaded machine is slow).
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class StartupMigrationProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (temp / "local").c_str(), 1);
    ::setenv("HOME", (temp / "home").c_str(), 1);
    ::setenv("APPDATA", (temp / "no-older-launcher").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(data());
  }
  fs::path data() const { return temp / "local" / "MIRVAL-Korund-Prototype"; }
  fs::path pending() const { return data() / migration::kMigrationPendingName; }
  fs::path done() const { return data() / migration::kMigrationDoneName; }
  int lock_requests(bool granted) const {
    int count = 0;
    for (const std::string& call : legacy->calls()) {
      count += call == std::string(R"({"call":"app.requestSingleInstanceLock","granted":)") + (granted ? "true" : "false") + "}";
    }
    return count;
  }
  // The older launcher's stand-in is open: its single-instance lock is held, and released
  // right after the bridge's first refusal, as when the player closes it.
  void older_launcher_open() {
    legacy.emplace(temp / "older");
    legacy->register_uninstall_entry();
    test::write_file(legacy->shim_state / "instance.lock", "");
    ::setenv("MIRVAL_ELECTRON_SHIM_MODE", "release-lock", 1);
  }
  // Ends a launcher that runs, as the session would.
  static void quit(test::ChildProcess& launcher) {
    launcher.signal(SIGTERM);
    EXPECT_EQ(launcher.wait(), 0) << launcher.read_error();
  }

  test::TempDir temp;
  std::optional<test::LegacyStandIn> legacy;
};

TEST_F(StartupMigrationProcess, TheUpdatersHandOverRetriesOnceTheOlderLauncherClosed) {
  older_launcher_open();
  test::ChildProcess launcher(MIRVAL_BRIGHTGATE, {"--electron-transition"});
  // The marker is written before the pending file is removed: a signal between the two
  // leaves the pending file for the next start, which finds the import done.
  ASSERT_TRUE(wait_until([&] { return fs::exists(done()) && !fs::exists(pending()); }));
  quit(launcher);
  EXPECT_EQ(lock_requests(false), 1);
  EXPECT_EQ(lock_requests(true), 1);
  auto store = accounts::load_accounts_store(data() / "accounts");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->accounts.size(), 1u);
  EXPECT_EQ(store->accounts[0].login, "player");
}

TEST_F(StartupMigrationProcess, WithoutTheHandOverThereIsNoRetry) {
  older_launcher_open();
  test::ChildProcess launcher(MIRVAL_BRIGHTGATE, {});
  ASSERT_TRUE(wait_until([&] { return lock_requests(false) == 1; }));
  quit(launcher);
  EXPECT_EQ(lock_requests(true), 0);
  EXPECT_FALSE(fs::exists(done()));
  EXPECT_FALSE(fs::exists(data() / "accounts"));
}

TEST_F(StartupMigrationProcess, PreviewAndHandshakeStartsLeaveAPendingBundleAlone) {
  ASSERT_TRUE(migration::store_migration_bundle(data(), bundle(), kNonce));
  const std::string stored = test::read_file(pending());
  {
    test::ChildProcess preview(MIRVAL_BRIGHTGATE, {"--ui-preview"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(data() / "instance.lock"); }));
    quit(preview);
  }
  // An acknowledgement that cannot be written ends the start after the point where the
  // migration would have run.
  test::ChildProcess handshake(MIRVAL_BRIGHTGATE,
                               {"--handshake-file=/nowhere/ready.json", "--handshake-nonce=" + std::string(32, 'a')});
  EXPECT_EQ(handshake.wait(), 1);
  EXPECT_EQ(test::read_file(pending()), stored);
  EXPECT_FALSE(fs::exists(done()));
  EXPECT_FALSE(fs::exists(data() / "accounts"));
}

TEST_F(StartupMigrationProcess, ACrashAtEachWriteIsFinishedByTheNextStart) {
  struct Case {
    const char* point;
    std::optional<std::string> next;  // the next start's message
  };
  const std::vector<Case> cases = {
      {"migration.import.store_saved", "Перенос Electron восстановлен и проверен"},
      {"migration.import.settings_written", "Данные Electron уже перенесены"},
      {"migration.import.marker_written", "Данные Electron уже перенесены"},
      {"migration.import.pending_removed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(data());
    ASSERT_TRUE(migration::store_migration_bundle(data(), bundle(), kNonce));
    const std::string stored = test::read_file(pending());
    test::ChildProcess crashed(MIRVAL_BRIGHTGATE, {}, {std::string("MIRVAL_KILL_POINT=") + c.point});
    EXPECT_EQ(crashed.wait(), 128 + SIGKILL);
    EXPECT_EQ(fs::exists(pending()), std::string_view(c.point) != "migration.import.pending_removed");

    auto next = migration::run_startup_migration(data());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, c.next);
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(test::read_file(done()), sha256_hex(stored));
    auto store = accounts::load_accounts_store(data() / "accounts");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->default_server, "1");
    auto again = migration::run_startup_migration(data());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, std::nullopt);
  }
}

}  // namespace
}  // namespace mirval
