// Building the launcher: settings and account store with their fallbacks, the start-up
// notices, the feed, the texts of the current language, and the drop.

#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using accounts::StoredAccount;

// Each value except the version differs from its default, so a field that was not taken from the
// file would show in the checks.
constexpr std::string_view kFullSettings =
    R"({"version":1,"client":"/games/mirval","client_acknowledged":true,"server":"26","online":false,)"
    R"("manifest":"/m/manifest.xml","overlay":"/m/servers.xml","check_on_startup":false,"auto_download":false,)"
    R"("accounts_form_collapsed":true,"language":"en"})";

TEST_F(LauncherTest, WithoutFilesUsesTheDefaultsAndAsksForTheGameFolder) {
  auto launcher = build();
  EXPECT_EQ(launcher->status, "Выберите папку игры");
  EXPECT_EQ(launcher->server, 0u);
  EXPECT_FALSE(launcher->client_folder);
  EXPECT_TRUE(launcher->online);
  EXPECT_TRUE(launcher->check_on_startup);
  EXPECT_TRUE(launcher->auto_download);
  EXPECT_EQ(launcher->language, Language::Russian);
  EXPECT_EQ(launcher->accounts, accounts::new_accounts_store());
  EXPECT_EQ(launcher->current_list, "main");
  EXPECT_TRUE(launcher->operation_log.empty());
  EXPECT_FALSE(launcher->ui.accounts_notice);
  EXPECT_EQ(launcher->job_phase, JobPhase::Idle);
  EXPECT_FALSE(launcher->cancel_flag->load());
  EXPECT_FALSE(launcher->pause_flag->load());
  // This compares the two pointers, not their values. With one shared flag, pausing a job would
  // also cancel it.
  EXPECT_NE(launcher->cancel_flag, launcher->pause_flag);
  EXPECT_TRUE(launcher->password_input->masked());
  EXPECT_FALSE(launcher->login_input->masked());
  EXPECT_EQ(launcher->tray_menu, tray_);
  EXPECT_FALSE(std::filesystem::exists(settings_path())) << "construction writes nothing";
  // The default server, index 0, belongs to feed 3. Construction subscribes exactly once.
  EXPECT_EQ(feed_->subscriptions, (std::vector<std::pair<unsigned, Language>>{{3u, Language::Russian}}));
  EXPECT_EQ(window_->locales, std::vector<std::string>{"ru"});
}

TEST_F(LauncherTest, TakesTheSettingsFromTheFile) {
  write_settings_json(kFullSettings);
  LauncherStart start;
  // The caller offers retirement here, but the launcher must not take that over; it starts with
  // false.
  start.retirement_available = true;
  auto launcher = build(std::move(start));
  // A game folder is set, so there is nothing to ask for and the status stays empty, unlike in a
  // start without files.
  EXPECT_EQ(launcher->status, "");
  EXPECT_EQ(launcher->server, 2u);
  EXPECT_EQ(launcher->client_folder, std::filesystem::path("/games/mirval"));
  EXPECT_TRUE(launcher->client_acknowledged);
  EXPECT_FALSE(launcher->online);
  EXPECT_EQ(launcher->manifest_path, std::filesystem::path("/m/manifest.xml"));
  EXPECT_EQ(launcher->overlay_path, std::filesystem::path("/m/servers.xml"));
  EXPECT_FALSE(launcher->check_on_startup);
  EXPECT_FALSE(launcher->auto_download);
  EXPECT_TRUE(launcher->accounts_form_collapsed);
  EXPECT_EQ(launcher->language, Language::English);
  EXPECT_FALSE(launcher->retirement_available);  // until the installation's check said yes
  // The feed follows the server and the language; the texts are English.
  EXPECT_EQ(feed_->subscriptions, (std::vector<std::pair<unsigned, Language>>{{1u, Language::English}}));
  EXPECT_EQ(launcher->search_input->placeholder(), "Search by login or comment…");
  // Without favorite accounts the menu holds only its two fixed items.
  EXPECT_EQ(native_menu_->texts(), (std::vector<std::string>{"Open MIRVAL Game", "Exit"}));
  EXPECT_EQ(window_->locales, std::vector<std::string>{"en"});
}

TEST_F(LauncherTest, ServerIdGivesTheServerIndex) {
  // The file stores ids and the launcher an index: "26" gives 2, "1" gives 1 and "2" gives 0. The
  // unknown id "5" also falls back to 0, and the status shows the usual request for the folder,
  // not a read failure.
  for (auto [id, index] : std::vector<std::pair<std::string, std::size_t>>{{"26", 2}, {"1", 1}, {"2", 0}, {"5", 0}}) {
    write_settings_json(R"({"version":1,"client":"","server":")" + id +
                        R"(","online":true,"manifest":"","overlay":""})");
    auto launcher = build();
    EXPECT_EQ(launcher->server, index) << "server " << id;
    EXPECT_EQ(launcher->status, "Выберите папку игры");
  }
}

TEST_F(LauncherTest, BothUnreadableShowOnlyTheAccountsFailure) {
  // Folders standing where the two files belong make both reads fail, without any injected fault.
  std::filesystem::create_directories(settings_path());
  std::filesystem::create_directories(data_ / "accounts" / "accounts.json");
  auto launcher = build();
  // The status has room for one message, and the accounts failure goes before the settings
  // failure.
  EXPECT_TRUE(launcher->status.starts_with("Аккаунты не прочитаны: ")) << launcher->status;
  // The text must be longer than its prefix, which means that a cause follows it.
  EXPECT_GT(launcher->status.size(), std::string_view("Аккаунты не прочитаны: ").size());
  EXPECT_EQ(launcher->ui.accounts_notice, launcher->status);
  EXPECT_EQ(launcher->accounts, accounts::new_accounts_store());
  EXPECT_EQ(launcher->server, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(settings_path())) << "left in place";
}

TEST_F(LauncherTest, UnreadableSettingsGiveTheDefaultsAndTheirCause) {
  std::filesystem::create_directories(settings_path());
  auto launcher = build();
  EXPECT_TRUE(launcher->status.starts_with("Настройки не прочитаны: ")) << launcher->status;
  // This notice belongs to the account store alone, so a settings failure must leave it unset.
  EXPECT_FALSE(launcher->ui.accounts_notice);
  EXPECT_EQ(launcher->settings_in_force(), settings::default_settings());
}

TEST_F(LauncherTest, WithoutTheDataFolderBothFallBack) {
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  auto launcher = build();
  EXPECT_EQ(launcher->status, "Аккаунты не прочитаны: File exists (os error 17)");
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунты не прочитаны: File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "local"));
}

TEST_F(LauncherTest, LoadsTheAccountStoreAndBuildsTheTrayItems) {
  accounts::AccountsStore store = accounts::new_accounts_store();
  // The "main" in the tray text comes from the comment, not from the list id of the same name. The
  // label is login, dash, comment, then the server name in parentheses; with an empty comment the
  // dash is left out.
  store.accounts.push_back(StoredAccount{.id = "a1", .login = "player", .server = "2", .comment = "main",
                                         .tab_id = "main", .password = "secret", .favorite = true});
  save_store(store);
  auto launcher = build();
  ASSERT_EQ(launcher->accounts.accounts.size(), 1u);
  // The password has been written by save_store and read back by the launcher, and must come out
  // unchanged.
  EXPECT_EQ(launcher->accounts.accounts[0].password, "secret");
  EXPECT_EQ(native_menu_->texts(),
            (std::vector<std::string>{"Открыть MIRVAL Game", "Выход", "player — main (Соррел)"}));
}

TEST_F(LauncherTest, StartupNoticeGoesToStatusAndLogPreviousUpdateToTheLogOnly) {
  write_settings_json(R"({"version":1,"client":"/g","server":"2","online":true,"manifest":"","overlay":""})");
  // This has to be set before build(), because construction reads the result of the previous
  // update and logs it.
  self_update_->previous_result = "Лаунчер обновлён до 1.2.3.";
  auto launcher = build(start_with_notice("Аккаунты и настройки Electron перенесены. Подтвердите папку клиента."));
  EXPECT_EQ(launcher->status, "Аккаунты и настройки Electron перенесены. Подтвердите папку клиента.");
  // The order is fixed: the start-up notice comes first, the previous update's result second.
  ASSERT_EQ(launcher->operation_log.size(), 2u);
  EXPECT_EQ(launcher->operation_log[0].text,
            "[09:05:07] Аккаунты и настройки Electron перенесены. Подтвердите папку клиента.");
  EXPECT_EQ(launcher->operation_log[0].level, 0);
  EXPECT_EQ(launcher->operation_log[1].text, "[09:05:07] Лаунчер обновлён до 1.2.3.");
  EXPECT_EQ(launcher->operation_log[1].level, 0);

  self_update_->previous_result = "Предыдущее самообновление завершилось ошибкой: x";
  // This launcher gets no start-up notice, so its log holds the update result alone. The client
  // folder in the settings file keeps the folder request out of the status, which is why it must
  // be empty.
  auto quiet = build();
  EXPECT_EQ(quiet->status, "") << "the previous update's notice leaves the status alone";
  ASSERT_EQ(quiet->operation_log.size(), 1u);
}

TEST_F(LauncherTest, StartupNoticeReplacesTheAccountsFailure) {
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  // For the status, a start-up notice ranks above an accounts failure, which in turn ranks above a
  // settings failure. The accounts failure is not lost, as ui.accounts_notice still carries it.
  auto launcher = build(start_with_notice("Закройте старый Electron-лаунчер и повторите перенос"));
  EXPECT_EQ(launcher->status, "Закройте старый Electron-лаунчер и повторите перенос");
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунты не прочитаны: File exists (os error 17)");
}

TEST_F(LauncherTest, ViewStateComesFromThePreviewOptions) {
  LauncherStart start;
  start.preview.page = LauncherPage::Settings;
  start.preview.show_log = true;
  start.preview.check_layout = true;
  start.preview.dialog = PreviewDialog::Help;
  start.ui_preview = true;
  auto launcher = build(std::move(start));
  // With the help dialog asked for, the requested page, Settings, ends up in previous_page, while
  // the current page is Accounts.
  EXPECT_EQ(launcher->ui.page, LauncherPage::Accounts);
  EXPECT_EQ(launcher->ui.previous_page, LauncherPage::Settings);
  EXPECT_TRUE(launcher->ui.help_dialog);
  EXPECT_TRUE(launcher->ui.settings_log_tab);
  EXPECT_TRUE(launcher->ui.check_layout);
  EXPECT_TRUE(launcher->ui_preview);
}

TEST_F(LauncherTest, DropRaisesTheCancelFlagAndReleasesThePreparedUpdate) {
  auto launcher = build();
  // The fake updater shares this counter, so the test can still read it after the launcher and the
  // updater are gone.
  auto released = std::make_shared<int>(0);
  launcher->self_update = PreparedUpdate{"1.2.3", std::make_unique<FakeUpdater>(released)};
  launcher->job_phase = JobPhase::Running;
  // A worker holds its own share of the flag like this one. The flag therefore outlives the
  // launcher, and raising it at the drop is what tells a running job to stop.
  SharedFlag worker_flag = launcher->cancel_flag;
  std::weak_ptr<Launcher> weak = launcher->weak();
  launcher.reset();
  // This proves that reset() let go of the last owner. A timer, subscription or callback holding a
  // strong pointer would keep the launcher alive and the checks below would fail.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(worker_flag->load());
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(feed_->ended, 1) << "the feed subscription ends with the launcher";
  EXPECT_FALSE(std::filesystem::exists(settings_path())) << "nothing is written at drop";
}

TEST_F(LauncherTest, TasksReachTheLauncherOnlyWhileItExists) {
  auto launcher = build();
  std::vector<std::chrono::steady_clock::duration> ticks;
  // The callback's return value decides whether the timer goes on. After the third tick the size
  // is 3, so it returns false: ticks come at 100, 200 and 300 ms and none follow, although the
  // clock runs to 1000.
  launcher->every(std::chrono::milliseconds(100), [&](Launcher&) {
    ticks.push_back(time_->steady().time_since_epoch());
    return ticks.size() < 3;
  });
  time_->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(ticks, (std::vector<std::chrono::steady_clock::duration>{
                       std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(300)}));
  EXPECT_EQ(time_->pending_timers(), 0u);

  int applied = 0;
  // A unique_ptr cannot be copied, so this also requires the result to be moved all the way from
  // the background work to the callback.
  launcher->run_in_background([] { return std::make_unique<int>(7); },
                              [&](Launcher& self, std::unique_ptr<int> result) {
                                applied = *result;
                                self.status = "done";
                              });
  EXPECT_EQ(applied, 0) << "nothing runs before the executor does";
  executor_->run_all();
  EXPECT_EQ(applied, 7);
  EXPECT_EQ(launcher->status, "done");

  int late = 0;
  // The condition holds on each tick, so this timer would never end by itself. Only the drop of
  // the launcher can stop it.
  launcher->every(std::chrono::milliseconds(100), [&](Launcher&) { return ++late > 0; });
  launcher->run_in_background([] { return 1; }, [&](Launcher&, int) { ++late; });
  // The drop comes before the executor and the clock move on, so the background work and the timer
  // are both still outstanding at this moment.
  launcher.reset();
  executor_->run_all();
  time_->advance(std::chrono::milliseconds(500));
  EXPECT_EQ(late, 0) << "results and ticks after the drop are dropped";
  EXPECT_EQ(time_->pending_timers(), 0u);
}

TEST_F(LauncherTest, TheFeedIsSubscribedAnewOnlyForAnotherFeedOrLanguage) {
  write_settings_json(R"({"version":1,"client":"","server":"1","online":true,"manifest":"","overlay":""})");
  auto launcher = build();
  using Subscriptions = std::vector<std::pair<unsigned, Language>>;
  EXPECT_EQ(feed_->subscriptions, (Subscriptions{{1u, Language::Russian}}));
  launcher->server = 2;  // Kamber and Kamber Proxy share one feed
  launcher->subscribe_game_feed();
  EXPECT_EQ(feed_->subscriptions.size(), 1u);
  EXPECT_EQ(feed_->ended, 0);
  // Index 0 leads to feed 3, so this call has to replace the subscription to feed 1. Changing the
  // field alone does nothing; subscribe_game_feed() must be called after it.
  launcher->server = 0;
  launcher->subscribe_game_feed();
  launcher->language = Language::English;
  launcher->subscribe_game_feed();
  // Nothing has changed since the call before, so no fourth subscription may appear. Three were
  // started and two ended, which leaves the last one running.
  launcher->subscribe_game_feed();
  EXPECT_EQ(feed_->subscriptions, (Subscriptions{{1u, Language::Russian},
                                                 {3u, Language::Russian},
                                                 {3u, Language::English}}));
  EXPECT_EQ(feed_->ended, 2) << "each new subscription ends the running one";
}

TEST_F(LauncherTest, BuildsWithoutAWindowOnHeadlessServices) {
  LauncherStart start;
  // The fixture's build() is not used here, so the data folder and the tray menu have to be
  // supplied by hand.
  start.data_folder = data_;
  start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
  auto launcher = Launcher::create(std::move(start), LauncherServices{});
  EXPECT_EQ(launcher->status, "Выберите папку игры");
  EXPECT_TRUE(launcher->operation_log.empty());
  EXPECT_TRUE(launcher->invariant_violations().empty());
}

TEST_F(LauncherTest, InvariantsNameWhatIsBroken) {
  auto launcher = build();
  // Each flag is set without its counterpart: no job is running, no update version is known and
  // retirement is not offered. The check reports all three in a fixed order instead of stopping at
  // the first.
  launcher->self_update_running = true;
  launcher->update_prompt_open = true;
  launcher->retirement_dialog_open = true;
  EXPECT_EQ(launcher->invariant_violations(),
            (std::vector<std::string>{"self_update_running without a running job", "update prompt and its version disagree",
                                      "retirement dialog open but not offered"}));
}

}  // namespace
}  // namespace mirval::app::test
