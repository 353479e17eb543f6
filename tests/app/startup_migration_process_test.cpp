// The start-up migration inside the real brightgate: the retry while the older launcher is
// still open during the updater's hand-over, the starts that run no migration, and the
// start after a crash at each write of an import.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounts_storage.h"
#include "core/common/sha256.h"
#include "core/migration/migration_files.h"
#include "core/migration/startup_migration.h"
#include "support/event_limit.h"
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

// The runtime copies in the data folder.
std::vector<std::string> runtime_copies(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (migration::is_migration_runtime_name(name)) names.push_back(name);
  }
  return names;
}

// Whether a process with this id still exists (a zombie not yet reaped counts).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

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
  // The bridge's process id once it has started, else 0.
  pid_t bridge_pid() const {
    constexpr std::string_view start = R"({"call":"start","pid":)";
    for (const std::string& call : legacy->calls()) {
      if (call.starts_with(start)) return static_cast<pid_t>(std::stol(call.substr(start.size())));
    }
    return 0;
  }
  // Starts a launcher whose migration's bridge never gets ready and waits until the bridge
  // runs: its process id (0 when it never started).
  pid_t start_with_hanging_bridge(std::optional<test::ChildProcess>& launcher,
                                  const std::vector<std::string>& extra_env = {}) {
    legacy.emplace(temp / "older");
    legacy->register_uninstall_entry();
    ::setenv("MIRVAL_ELECTRON_SHIM_MODE", "hang", 1);
    launcher.emplace(MIRVAL_BRIGHTGATE, std::vector<std::string>{}, extra_env);
    pid_t bridge = 0;
    EXPECT_TRUE(wait_until([&] { return (bridge = bridge_pid()) != 0 || launcher->ended(); }));
    EXPECT_NE(bridge, 0) << launcher->read_error();
    EXPECT_EQ(runtime_copies(data()).size(), 1u);
    return bridge;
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

// SIGTERM while the bridge runs (the stand-in never gets ready) ends the bridge, removes its
// copy of the runtime and ends the start within a second.
TEST_F(StartupMigrationProcess, SigtermDuringTheBridgeEndsItAndRemovesItsRuntimeCopy) {
  std::optional<test::ChildProcess> launcher;
  // Its end is measured without the sanitizer's leak check at exit, which the other starts
  // here keep, as does the bridge's own test of a runtime killed past its limit.
  const pid_t bridge = start_with_hanging_bridge(launcher, {test::without_leak_check()});
  ASSERT_NE(bridge, 0);

  const auto signalled = std::chrono::steady_clock::now();
  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->wait(), 0) << launcher->read_error();
  // Within its second on a loaded machine; a bridge left to run holds the start for its minute.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s + test::kLoadAllowance);
  EXPECT_EQ(runtime_copies(data()), std::vector<std::string>{});
  EXPECT_FALSE(process_exists(bridge));
  if (process_exists(bridge)) ::kill(bridge, SIGKILL);
}

// A start killed during its bridge leaves the runtime copy (and the bridge, which its own
// limit ends); the next start removes the copy before anything else.
TEST_F(StartupMigrationProcess, TheNextStartRemovesTheCopyOfAStartKilledDuringItsBridge) {
  std::optional<test::ChildProcess> launcher;
  const pid_t bridge = start_with_hanging_bridge(launcher);
  ASSERT_NE(bridge, 0);
  launcher->signal(SIGKILL);
  EXPECT_EQ(launcher->wait(), 128 + SIGKILL);
  ::kill(bridge, SIGKILL);
  ASSERT_EQ(runtime_copies(data()).size(), 1u);
  // A link of a copy's name leads nowhere else: only the link itself goes.
  test::TempDir elsewhere;
  test::write_file(elsewhere / "kept", "kept");
  fs::create_directory_symlink(elsewhere.path(), data() / "migration-runtime-link");

  const migration::StartupMigrationServices no_older_launcher{
      .find_install = [] { return std::expected<std::optional<migration::LegacyInstall>, std::string>(std::nullopt); }};
  auto next = migration::run_startup_migration(data(), no_older_launcher);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, std::nullopt);
  EXPECT_EQ(runtime_copies(data()), std::vector<std::string>{"migration-runtime-link"});
  EXPECT_EQ(test::read_file(elsewhere / "kept"), "kept");
}

// A start killed during its bridge leaves the bridge running, and with it the older
// launcher's single-instance lock, which the bridge holds as the older launcher would. The
// next start ends that bridge before its own asks for the lock: the player is not told to
// close an older launcher that is not open, and the migration goes through.
TEST_F(StartupMigrationProcess, TheNextStartEndsTheBridgeOfAStartKilledDuringIt) {
  std::optional<test::ChildProcess> launcher;
  const pid_t orphan = start_with_hanging_bridge(launcher);
  ASSERT_NE(orphan, 0);
  ASSERT_TRUE(wait_until([&] { return lock_requests(true) == 1; }));
  launcher->signal(SIGKILL);
  EXPECT_EQ(launcher->wait(), 128 + SIGKILL);
  ASSERT_TRUE(test::process_runs(orphan));

  ::unsetenv("MIRVAL_ELECTRON_SHIM_MODE");
  test::ChildProcess next(MIRVAL_BRIGHTGATE, {});
  ASSERT_TRUE(wait_until([&] { return fs::exists(done()) || lock_requests(false) != 0 || next.ended(); }));
  quit(next);
  if (test::process_runs(orphan)) ::kill(orphan, SIGKILL);
  EXPECT_EQ(lock_requests(false), 0) << "the older launcher was reported open";
  EXPECT_EQ(lock_requests(true), 2);
  EXPECT_TRUE(fs::exists(done()));
  EXPECT_TRUE(wait_until([&] { return !test::process_runs(orphan); }));
  EXPECT_EQ(runtime_copies(data()), std::vector<std::string>{});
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
    // A start that passes the point goes on to its window and runs on: the bounded wait ends
    // it, and the other points would only repeat that.
    ASSERT_EQ(crashed.wait(), 128 + SIGKILL);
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
