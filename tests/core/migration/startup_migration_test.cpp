// The start-up migration over real data folders: pending bundles stored the receiver's way,
// the account store and settings on disk, and the older installation's stand-in found
// through the system tools' stand-in and exported by the bridge to the real brightgate.
#include "core/migration/startup_migration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/accounts/accounts_storage.h"
#include "core/common/sha256.h"
#include "core/migration/legacy_bundle.h"
#include "core/migration/migration_files.h"
#include "core/settings/settings_store.h"
#include "platform/data_protection.h"
#include "platform/kill_point.h"
#include "support/legacy_stand_in.h"
#include "support/temp_dir.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

// Used both inside the bundle and as the argument beside it when the bundle is stored.
const std::string kNonce(64, 'a');
constexpr std::string_view kImportedNotice = "Аккаунты и настройки Electron перенесены. Подтвердите папку клиента.";

// A bundle with three accounts; `keybinds` is its JSON object of bindings.
std::string bundle(const std::string& keybinds = "{}") {
  // The bindings are pasted in as they stand, so the argument must be valid JSON. Only the third
  // account is a favourite, and the second and third carry no special server, which lets tests
  // check the order after import.
  return R"({"version":1,"appId":"mirval-electron-launcher","nonce":")" + kNonce + R"(","source":")" +
         std::string(64, 'c') +
         R"(","accounts":[{"id":1,"login":"One","password":"p1"},{"id":2,"login":"Two","password":"p2"},)"
         R"({"id":3,"login":"Three","password":"p3","favorite":true}],"tabs":[],"keybinds":)" +
         keybinds + R"(,"shortcuts":{},"defaultServer":"26","settings":{"gamePath":"",)"
                    R"("checkOnStartup":false,"autoDownload":true,"accountsFormCollapsed":true}})";
}
// One binding for each account in the bundle, each unreadable in its own way: an unknown modifier,
// an unknown key, and modifiers without a key. The notice must therefore count 3.
const std::string kThreeUnreadable = R"({"1":"Bogus+Q","2":"Ctrl+Nothing","3":"Ctrl+Alt"})";

class StartupMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (temp / "local").c_str(), 1);
    ::setenv("HOME", (temp / "home").c_str(), 1);
    ::setenv("APPDATA", (temp / "no-older-launcher").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(data());
    // The default bridge only records that it was called and reports success without storing
    // anything. Tests that need a real export replace it through older_launcher().
    services.run_bridge = [this](const fs::path&, const LegacyInstall& install) -> std::expected<void, std::string> {
      ++bridge_runs;
      found = install;
      return {};
    };
  }
  fs::path data() const { return temp / "local" / "MIRVAL-Korund-Prototype"; }
  fs::path pending() const { return data() / "migration.pending"; }
  fs::path done() const { return data() / "migration.done"; }
  void store_pending(const std::string& bytes = bundle()) {
    ASSERT_TRUE(store_migration_bundle(data(), bytes, kNonce));
  }
  std::expected<std::optional<std::string>, std::string> run() { return run_startup_migration(data(), services); }
  // The message of a start that must not fail.
  std::optional<std::string> notice() {
    // An empty optional is a start with nothing to tell the player. On an error the test is marked
    // as failed and a text is returned that matches no expected notice.
    auto result = run();
    if (!result) {
      ADD_FAILURE() << result.error();
      return "<error>";
    }
    return *result;
  }
  // Reads the disk at each call, so checks see what was really saved. The store must be loadable,
  // because the result is dereferenced without a test.
  accounts::AccountsStore store() const { return *accounts::load_accounts_store(data() / "accounts"); }
  settings::LauncherSettings stored_settings() const { return settings::load_settings(data()).settings; }
  // The older launcher's stand-in, found through its uninstall entry; the bridge is real.
  test::LegacyStandIn& older_launcher() {
    legacy.emplace(temp / "older");
    legacy->register_uninstall_entry();
    services.run_bridge = [this](const fs::path& folder, const LegacyInstall& install) {
      ++bridge_runs;
      return prepare_migration_runtime(folder, install, {.launcher = MIRVAL_BRIGHTGATE});
    };
    return *legacy;
  }

  test::TempDir temp;
  StartupMigrationServices services;
  int bridge_runs = 0;
  std::optional<LegacyInstall> found;
  std::optional<test::LegacyStandIn> legacy;
};

TEST_F(StartupMigration, NoOlderInstallationAndNoMarkerDoNothing) {
  EXPECT_EQ(notice(), std::optional<std::string>());
  EXPECT_EQ(bridge_runs, 0);
  // A start with nothing to migrate must not leave default files behind.
  EXPECT_FALSE(fs::exists(data() / "accounts"));
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(StartupMigration, AFreshLauncherImportsTheOlderLaunchersData) {
  auto& older = older_launcher();
  // Taken before the start, so the later comparison shows that exporting left the older files as
  // they were.
  const auto before = older.contents();
  EXPECT_EQ(notice(), std::optional<std::string>(kImportedNotice));
  EXPECT_EQ(bridge_runs, 1);
  EXPECT_EQ(older.contents(), before);
  EXPECT_FALSE(fs::exists(pending()));
  ASSERT_EQ(store().accounts.size(), 1u);
  EXPECT_EQ(store().accounts[0].login, "player");
  EXPECT_EQ(stored_settings().client, fs::path("/games/mirval"));
  // The client folder is carried over but not yet confirmed, which is why the notice asks the
  // player to confirm it.
  EXPECT_FALSE(stored_settings().client_acknowledged);
  EXPECT_EQ(stored_settings().server, "26");
  // Imported once: the next start finds the marker and does nothing.
  EXPECT_EQ(notice(), std::optional<std::string>());
  // Still 1 after the second start, although the older installation is there to be found.
  EXPECT_EQ(bridge_runs, 1);
  // No file of the data folder holds the older launcher's password in plain text.
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::read_file(entry.path()).find(test::kLegacyMarkerPassword), std::string::npos);
    }
  }
}

TEST_F(StartupMigration, UnreadableKeyBindingsAreCountedInTheNotice) {
  auto& older = older_launcher();
  // The older launcher keeps JSON texts as string values, hence the inner escaped quotes. All
  // three bindings are unreadable, so the notice counts 3 and the store ends up with none.
  older.set_storage(R"({"launcher_accounts":"[{\"id\":1,\"login\":\"A\",\"password\":\"a\"},{\"id\":2,\"login\":\"B\",)"
                    R"(\"password\":\"b\"},{\"id\":3,\"login\":\"C\",\"password\":\"c\"}]",)"
                    R"("launcher_accounts_keybinds":"{\"1\":\"Bogus+Q\",\"2\":\"Ctrl+Nothing\",\"3\":\"Ctrl+Alt\"}"})");
  EXPECT_EQ(notice(), std::optional<std::string>(std::string(kImportedNotice) +
                                              " Неподдерживаемых горячих клавиш: 3. Назначьте их заново."));
  EXPECT_TRUE(store().keybinds.empty());
}

TEST_F(StartupMigration, DataOfThisLauncherStopsTheBridge) {
  struct Case {
    const char* name;
    // Each function writes one kind of player data through the launcher's own save calls, so the
    // files are what a real earlier start would have left.
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a client folder chosen",
       [&] {
         auto s = settings::default_settings();
         s.client = "/games/chosen";
         ASSERT_TRUE(settings::write_settings(data(), s));
       }},
      {"the default server in the settings",
       [&] {
         auto s = settings::default_settings();
         s.server = "1";
         ASSERT_TRUE(settings::write_settings(data(), s));
       }},
      {"one account",
       [&] {
         auto s = accounts::new_accounts_store();
         s.accounts.push_back(accounts::StoredAccount{.id = "a", .login = "x", .server = "2", .comment = "", .tab_id = "main", .password = "p", .favorite = false});
         ASSERT_TRUE(accounts::save_accounts_store(data() / "accounts", s));
       }},
      {"one list",
       [&] {
         auto s = accounts::new_accounts_store();
         s.tabs.push_back({"t", "Twinks"});
         ASSERT_TRUE(accounts::save_accounts_store(data() / "accounts", s));
       }},
      {"the store's default server",
       [&] {
         auto s = accounts::new_accounts_store();
         s.default_server = "26";
         ASSERT_TRUE(accounts::save_accounts_store(data() / "accounts", s));
       }},
  };
  older_launcher();
  // Must follow older_launcher(), which installs the real bridge. This one stores nothing, which
  // the last part of the test relies on.
  services.run_bridge = [this](const fs::path&, const LegacyInstall& install) -> std::expected<void, std::string> {
    ++bridge_runs;
    found = install;
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is emptied between cases, so each refusal is caused by the one item just
    // written.
    fs::remove_all(data());
    fs::create_directories(data());
    c.arrange();
    EXPECT_EQ(run().error(), kNotUntouched);
    // The counter is never reset in the loop, so it also shows that no earlier case reached the
    // bridge.
    EXPECT_EQ(bridge_runs, 0);
  }
  // The interface language alone is no data of the player's; a bridge that stores nothing
  // is then caught by the missing marker.
  fs::remove_all(data());
  auto s = settings::default_settings();
  s.language = launch::Language::English;
  ASSERT_TRUE(settings::write_settings(data(), s));
  // A bridge that reports success is not enough: the start looks for what it should have stored
  // and fails when there is nothing.
  EXPECT_EQ(run().error(), "Electron не подтвердил перенос. Исходные данные сохранены");
  EXPECT_EQ(bridge_runs, 1);
  EXPECT_EQ(found, (LegacyInstall{legacy->exe, legacy->profile}));
}

TEST_F(StartupMigration, APendingBundleIsImportedAtTheNextStart) {
  // The notice depends on the bindings. With none to report it says that the migration was
  // recovered; with three unreadable ones the import notice and its count take that place.
  for (const auto& [keybinds, expected] :
       {std::pair{std::string("{}"), std::string("Перенос Electron восстановлен и проверен")},
        std::pair{kThreeUnreadable, std::string(kImportedNotice) +
                                        " Неподдерживаемых горячих клавиш: 3. Назначьте их заново."}}) {
    SCOPED_TRACE(keybinds);
    fs::remove_all(data());
    store_pending(bundle(keybinds));
    // Read before the start, because a successful import deletes the file. The marker is the
    // SHA-256 of these stored bytes, not of the JSON inside them.
    const std::string file = test::read_file(pending());
    EXPECT_EQ(notice(), std::optional<std::string>(expected));
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(test::read_file(done()), sha256_hex(file));
    EXPECT_EQ(store().accounts.size(), 3u);
    // The bundle has "Three" as its last account; it comes first as the favourite, and its login
    // is stored in lower case.
    EXPECT_EQ(store().accounts[0].login, "three");  // favourites first
    EXPECT_EQ(store().default_server, "26");
    EXPECT_EQ(stored_settings().accounts_form_collapsed, true);
    // A pending bundle is finished without asking the older launcher again.
    EXPECT_EQ(bridge_runs, 0);
  }
}

// Damage the migration's own load meets is repaired there, and its report is left for the
// launcher's load: the player reads it once, in the accounts' words, after the import.
TEST_F(StartupMigration, AccountDamageMetByTheMigrationIsLeftForTheLaunchersLoad) {
  // Both account files are unusable, the list and the secrets, so the import's own load has to
  // repair them before it can store anything.
  test::write_file(data() / "accounts" / "accounts.json", "accounts: mage, tank");
  test::write_file(data() / "accounts" / "secrets.bin", "not a blob");
  store_pending();
  EXPECT_EQ(notice(), std::optional<std::string>("Перенос Electron восстановлен и проверен"));
  // The first load hands over the waiting report as an error, and the next one succeeds. This call
  // must therefore come before store(), which dereferences its result.
  auto launcher_load = accounts::load_accounts_store(data() / "accounts");
  ASSERT_FALSE(launcher_load);
  EXPECT_TRUE(launcher_load.error().starts_with("Повреждён список аккаунтов, требуется диагностика: "))
      << launcher_load.error();
  EXPECT_EQ(store().accounts.size(), 3u);
}

TEST_F(StartupMigration, TheImportKeepsTheInterfaceLanguage) {
  auto s = settings::default_settings();
  s.language = launch::Language::English;
  ASSERT_TRUE(settings::write_settings(data(), s));
  store_pending();
  EXPECT_EQ(notice(), std::optional<std::string>("Перенос Electron восстановлен и проверен"));
  EXPECT_EQ(stored_settings().language, launch::Language::English);
  // This value comes from the bundle, so the settings were really imported and the language alone
  // was kept from before.
  EXPECT_EQ(stored_settings().check_on_startup, false);
}

TEST_F(StartupMigration, MarkersThatDoNotMatch) {
  store_pending();
  // Well-formed but not the hash of the pending file, so it does not count as proof of this
  // import: the bundle is applied and the marker rewritten.
  test::write_file(done(), std::string(64, 'f'));
  EXPECT_EQ(notice(), std::optional<std::string>("Перенос Electron восстановлен и проверен"));
  EXPECT_NE(test::read_file(done()), std::string(64, 'f'));

  // A marker longer than 64 bytes beside a pending bundle stops every start.
  fs::remove_all(data());
  store_pending();
  test::write_file(done(), std::string(65, 'f'));
  // Two starts in a row show that a refusal changes nothing that would let the next one through.
  // The error is the reader's cap, since 65 bytes exceed the 64 of a marker.
  for (int start = 0; start < 2; ++start) EXPECT_EQ(run().error(), kBundleRefused);
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(data() / "accounts"));

  // A damaged marker alone is reported at every start.
  fs::remove(pending());
  // 63 digits fit under the cap, so the marker is read and then reported as corrupt. The bridge is
  // not tried in its place.
  test::write_file(done(), std::string(63, 'f'));
  EXPECT_EQ(run().error(), "Повреждён маркер переноса; требуется диагностика");
  EXPECT_EQ(bridge_runs, 0);
}

// Another program changes the settings between the import's write and its read-back: the
// import is not recorded and the pending bundle stays for the next start.
TEST_F(StartupMigration, AReadBackThatDiffersRecordsNothing) {
  store_pending();
  // The hook is called at several named points, so it acts only on the one between writing the
  // settings and reading them back.
  platform::fault::set_race_hook([this](std::string_view point) {
    if (point != "migration.import.settings_written") return;
    auto changed = settings::default_settings();
    // Inverts whatever the import has just written, so the read-back is certain to differ.
    changed.check_on_startup = !stored_settings().check_on_startup;
    ASSERT_TRUE(settings::write_settings(data(), changed));
  });
  auto result = run();
  // Removed before the asserts, since the hook is shared state and holds a pointer to this
  // fixture.
  platform::fault::set_race_hook({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Проверка сохранённого переноса не прошла; исходный Electron сохранён");
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_FALSE(fs::exists(done()));
}

TEST_F(StartupMigration, RefusedPendingFilesStay) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view text;
  };
  test::TempDir other_user;
  // A well-formed blob made with keys from another folder, so it fails when it is opened and not
  // because of its shape.
  const std::string foreign = *platform::protect_data(bundle(), other_user / "keys");
  // "MIRVAL-MIGRATION-1" is 18 bytes, and a full header needs the newline as a 19th. The third
  // case carries the same blob as the first but gets a different text, so the header is judged
  // before the blob is opened.
  const std::vector<Case> cases = {
      {"another user's blob", "MIRVAL-MIGRATION-1\n" + foreign,
       "Защищённый перенос недоступен этому пользователю Windows или повреждён"},
      {"18 bytes", "MIRVAL-MIGRATION-1", kBundleRefused},
      {"another header", "MIRVAL-MIGRATION-2\n" + foreign, kBundleRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(pending(), c.content);
    for (int start = 0; start < 2; ++start) EXPECT_EQ(run().error(), c.text);
    // The refused file must stay byte for byte as it was, with no marker written that would
    // declare it done.
    EXPECT_EQ(test::read_file(pending()), c.content);
    EXPECT_FALSE(fs::exists(done()));
  }
}

TEST_F(StartupMigration, OtherDataIsNeverOverwritten) {
  auto other = accounts::new_accounts_store();
  // An account the bundle does not contain, so the store holds data that importing would replace.
  other.accounts.push_back(accounts::StoredAccount{.id = "9", .login = "mine", .server = "2", .comment = "", .tab_id = "main", .password = "p", .favorite = false});
  ASSERT_TRUE(accounts::save_accounts_store(data() / "accounts", other));
  store_pending();
  EXPECT_EQ(run().error(), kOtherDataRefused);
  EXPECT_TRUE(account_stores_match(store(), other));
  EXPECT_TRUE(fs::exists(pending()));
  // The refusal has to come before the first write, otherwise the settings would be changed while
  // the accounts were not.
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
}

TEST_F(StartupMigration, DataAlreadyInPlaceOnlyWritesTheMarker) {
  store_pending();
  // Keeps the stored bytes, because the import removes the file and the test has to put the very
  // same bundle back twice.
  const std::string file = test::read_file(pending());
  ASSERT_TRUE(notice());
  // The same bundle again without its marker: the data is in place.
  fs::remove(done());
  test::write_file(pending(), file);
  // Compared after the next start to show that the list was recognised as already imported and
  // kept as it was.
  const std::string list = test::read_file(data() / "accounts" / "accounts.json");
  EXPECT_EQ(notice(), std::optional<std::string>("Данные Electron уже перенесены"));
  // Identical bytes give the identical hash, so the marker that was removed is restored to the
  // same value.
  EXPECT_EQ(test::read_file(done()), sha256_hex(file));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(test::read_file(data() / "accounts" / "accounts.json"), list);
  // And once more with the marker in place.
  test::write_file(pending(), file);
  // With data and marker both in place, the result is the same notice and not an error.
  EXPECT_EQ(notice(), std::optional<std::string>("Данные Electron уже перенесены"));
}

TEST_F(StartupMigration, NoticeTexts) {
  // With a count of zero the sentence about bindings is left out; with 12 it is appended after a
  // space with the number in it.
  EXPECT_EQ(migration_notice(0), kImportedNotice);
  EXPECT_EQ(migration_notice(12), std::string(kImportedNotice) +
                                      " Неподдерживаемых горячих клавиш: 12. Назначьте их заново.");
}

}  // namespace
}  // namespace mirval::migration
