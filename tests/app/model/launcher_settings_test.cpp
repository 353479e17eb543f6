// The operation log and progress, the language switch, the settings save and the texts that
// follow the language.

#include <gtest/gtest.h>

#include <cerrno>

#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using platform::fault::Op;

// The tests compare the whole file as one string, so field order and spacing count as well as
// values. The server is written by its id, "2", while the launcher holds index 0.
constexpr std::string_view kDefaultsInEnglish =
    R"({"version":1,"client":"","client_acknowledged":false,"server":"2","online":true,"manifest":"","overlay":"",)"
    R"("check_on_startup":true,"auto_download":true,"accounts_form_collapsed":false,"language":"en"})";

TEST_F(LauncherTest, SetProgressCapsThePercentAndFormsTheStatus) {
  auto launcher = build();
  launcher->job_phase = JobPhase::Running;
  // The percent is taken from the last argument, not worked out from the two counts: 3 of 10 with
  // 250 gives 99, the cap. Below the cap it passes unchanged, as 30 does in the second call.
  launcher->set_progress(3, 10, "x", 250);
  EXPECT_EQ(launcher->job_percent, 99);
  EXPECT_EQ(launcher->status, "3/10: x");
  launcher->set_progress(12, 40, "Загрузка: system/l2.exe", 30);
  EXPECT_EQ(launcher->job_percent, 30);
  EXPECT_EQ(launcher->status, "12/40: Загрузка: system/l2.exe");
  EXPECT_TRUE(launcher->invariant_violations().empty());
}

TEST_F(LauncherTest, LogLinesCarryTheLocalTimeAndTheNewest500Stay) {
  auto launcher = build();
  // The flag has to be down before the append, or the later check would not prove that append_log
  // raised it.
  ASSERT_FALSE(launcher->log_scroll->take_scroll_to_bottom());
  launcher->append_log(1, "Игра запущена");
  EXPECT_EQ(launcher->operation_log.back().text, "[09:05:07] Игра запущена");
  EXPECT_EQ(launcher->operation_log.back().level, 1);
  EXPECT_TRUE(launcher->log_scroll->take_scroll_to_bottom());

  time_->advance(std::chrono::hours(15));  // 00:05:07 the next day
  // One line is already in the log, so these 499 fill it to exactly 500 and nothing may be dropped
  // yet: the 09:05:07 line is still the front.
  for (int i = 1; i < 500; ++i) launcher->append_log(0, std::to_string(i));
  ASSERT_EQ(launcher->operation_log.size(), 500u);
  EXPECT_EQ(launcher->operation_log.front().text, "[09:05:07] Игра запущена");
  // The 501st line pushes out exactly one, the oldest. The front is then the loop's first line,
  // "1", which also shows that lines keep the time they were added at, not the time of reading.
  launcher->append_log(3, "last");
  ASSERT_EQ(launcher->operation_log.size(), 500u);
  EXPECT_EQ(launcher->operation_log.front().text, "[00:05:07] 1");
  EXPECT_EQ(launcher->operation_log.back().text, "[00:05:07] last");
  EXPECT_EQ(launcher->operation_log.back().level, 3);
  EXPECT_EQ(window_->redraws, 0) << "the caller redraws";
}

TEST_F(LauncherTest, SwitchingToTheSameLanguageDoesNothing) {
  auto launcher = build();
  // Russian is the language a launcher without a settings file starts in. The single feed
  // subscription counted below comes from the construction, and a needless switch must not add to
  // it, write the file or redraw.
  launcher->set_language(Language::Russian);
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(window_->redraws, 0);
  EXPECT_EQ(feed_->subscriptions.size(), 1u);
}

TEST_F(LauncherTest, SwitchingLanguageWritesTheFileAndTheTexts) {
  // A favorite account puts an item into the tray menu. Its server name is translated, Соррел or
  // Sorrel, so the item shows whether the menu was rebuilt in the new language.
  accounts::AccountsStore store = accounts::new_accounts_store();
  store.accounts.push_back({.id = "a1", .login = "player", .server = "2", .comment = "", .tab_id = "main",
                            .password = "pw", .favorite = true});
  save_store(store);
  auto launcher = build();
  launcher->set_language(Language::English);
  EXPECT_EQ(settings_on_disk(), kDefaultsInEnglish);
  EXPECT_EQ(launcher->language, Language::English);
  EXPECT_EQ(launcher->login_input->placeholder(), "Login");
  EXPECT_EQ(native_menu_->texts(), (std::vector<std::string>{"Open MIRVAL Game", "Exit", "player (Sorrel)"}));
  // Construction announces "ru" and the switch adds "en", so the list holds both in order.
  EXPECT_EQ(window_->locales, (std::vector<std::string>{"ru", "en"}));
  // Server index 0 has feed 3, and the switch keeps that number and changes only the language. The
  // one ended subscription is the Russian one from construction.
  EXPECT_EQ(feed_->subscriptions.back(), std::make_pair(3u, Language::English));
  EXPECT_EQ(feed_->ended, 1);
  EXPECT_EQ(window_->redraws, 1);
}

TEST_F(LauncherTest, SwitchingLanguageKeepsTheOtherSettingsAsOnDisk) {
  // The file leaves out client_acknowledged, check_on_startup, auto_download,
  // accounts_form_collapsed and language. They are read as their defaults and written out in full
  // by the next save.
  write_settings_json(R"({"version":1,"client":"/games/Клиент","server":"26","online":true,"manifest":"","overlay":""})");
  auto launcher = build();
  launcher->auto_download = false;  // changed in this run, not yet saved
  launcher->set_language(Language::English);
  // Only the language may differ from what the file meant. auto_download is written as true
  // although the launcher holds false, so a language switch does not save other pending changes by
  // the way.
  EXPECT_EQ(settings_on_disk(),
            R"({"version":1,"client":"/games/Клиент","client_acknowledged":false,"server":"26","online":true,)"
            R"("manifest":"","overlay":"","check_on_startup":true,"auto_download":true,)"
            R"("accounts_form_collapsed":false,"language":"en"})");
}

TEST_F(LauncherTest, AFailedLanguageSwitchKeepsTheLanguage) {
  auto launcher = build();
  // A folder at the file's path makes the write fail. It is made after build(), so construction
  // still finds no file and starts normally in Russian.
  std::filesystem::create_directories(settings_path());
  launcher->set_language(Language::English);
  // The save comes before the switch takes hold: when it fails, the language, the placeholders and
  // the feed subscription all stay as they were.
  EXPECT_EQ(launcher->language, Language::Russian);
  EXPECT_TRUE(launcher->status.starts_with("Не удалось сохранить язык: ")) << launcher->status;
  ASSERT_EQ(launcher->operation_log.size(), 1u);
  // The log line is the status text behind a time stamp, so both places name the same cause. One
  // redraw is still needed to show it.
  EXPECT_EQ(launcher->operation_log[0].text, "[09:05:07] " + launcher->status);
  EXPECT_EQ(launcher->operation_log[0].level, 0);
  EXPECT_EQ(launcher->login_input->placeholder(), "Логин");
  EXPECT_EQ(feed_->subscriptions.size(), 1u);
  EXPECT_EQ(window_->redraws, 1);
}

TEST_F(LauncherTest, SaveSettingsWritesTheSettingsInForce) {
  auto launcher = build();
  launcher->save_settings();
  EXPECT_EQ(launcher->status, "Выберите папку игры") << "a successful save shows nothing";
  EXPECT_EQ(settings_on_disk(),
            R"({"version":1,"client":"","client_acknowledged":false,"server":"2","online":true,"manifest":"",)"
            R"("overlay":"","check_on_startup":true,"auto_download":true,"accounts_form_collapsed":false,)"
            R"("language":"ru"})");
  // This is an index, not an id: index 2 is written as "26" in the file below.
  launcher->server = 2;
  launcher->client_folder = temp_ / "Клиент";
  launcher->client_acknowledged = true;
  launcher->check_on_startup = false;
  launcher->save_settings();
  EXPECT_EQ(settings_on_disk(),
            R"({"version":1,"client":")" + (temp_ / "Клиент").string() +
                R"(","client_acknowledged":true,"server":"26","online":true,"manifest":"","overlay":"",)"
                R"("check_on_startup":false,"auto_download":true,"accounts_form_collapsed":false,"language":"ru"})");
}

TEST_F(LauncherTest, AFailedSaveShowsOnlyInTheStatus) {
  // The launcher is built while the data folder is still usable. The save fails only because it
  // looks the variable up again instead of keeping the folder found at construction.
  auto launcher = build();
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  launcher->save_settings();
  EXPECT_EQ(launcher->status, "Настройки не сохранены: File exists (os error 17)");
  // This differs from a failed language switch, which also logs the failure and redraws.
  EXPECT_TRUE(launcher->operation_log.empty());
  EXPECT_EQ(window_->redraws, 0);
}

// A settings file that could not be read is the player's: until it has been read, a save
// takes its values for every setting this run has not changed.
TEST_F(LauncherTest, AnUnreadableSettingsFileIsNeverOverwrittenWithDefaults) {
  // make runs before the launcher is built, mend after the refused save. The name is more than a
  // label: the loop compares it with "read refused" to choose its steps, so renaming that entry
  // means changing the loop too.
  struct Fault {
    std::string name;
    std::function<void(LauncherTest&)> make;
    std::function<void(LauncherTest&)> mend;
  };
  std::vector<Fault> faults{
      {"folder as settings.json",
       [](LauncherTest& t) { std::filesystem::create_directories(t.settings_path()); },
       [](LauncherTest& t) { std::filesystem::remove(t.settings_path()); }},
      {"read refused",
       [](LauncherTest&) { platform::fault::inject(Op::Read, EACCES, 1, "settings.json", 1000); },
       [](LauncherTest&) { platform::fault::clear(); }},
  };
  // Client, acknowledgement, server, auto_download and the collapsed form all differ from the
  // defaults, so a save that wrote defaults over the file would show. check_on_startup equals its
  // default and is the one setting the test changes.
  constexpr std::string_view kOnDisk =
      R"({"version":1,"client":"/games/mirval","client_acknowledged":true,"server":"26","online":true,)"
      R"("manifest":"","overlay":"","check_on_startup":true,"auto_download":false,"accounts_form_collapsed":true,)"
      R"("language":"ru"})";
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Both rounds share one fixture, so the first round's files have to go before the second
    // begins.
    std::filesystem::remove_all(data_);
    // Here the file must exist before the fault, so that build() meets a file it cannot read. In
    // the other round a folder occupies the path, and the file can be written only once mend has
    // removed it.
    if (fault.name == "read refused") write_settings_json(kOnDisk);
    fault.make(*this);
    auto launcher = build();
    EXPECT_TRUE(launcher->status.starts_with("Настройки не прочитаны: ")) << launcher->status;

    // The change is made while the file is still unread. The save is refused, but the change has
    // to survive in the launcher for the save after the repair.
    launcher->check_on_startup = false;
    launcher->save_settings();
    EXPECT_TRUE(launcher->status.starts_with("Настройки не сохранены: ")) << launcher->status;
    if (fault.name == "read refused") {
      EXPECT_EQ(settings_on_disk(), kOnDisk);
    }

    fault.mend(*this);
    if (fault.name != "read refused") write_settings_json(kOnDisk);
    launcher->save_settings();
    // The result is a merge: check_on_startup is false from this run, the rest comes from the
    // file. For auto_download the launcher held the default true and the file false, and false is
    // written because this run had not touched it.
    EXPECT_EQ(settings_on_disk(),
              R"({"version":1,"client":"/games/mirval","client_acknowledged":true,"server":"26","online":true,)"
              R"("manifest":"","overlay":"","check_on_startup":false,"auto_download":false,)"
              R"("accounts_form_collapsed":true,"language":"ru"})");
    EXPECT_EQ(launcher->client_folder, std::filesystem::path("/games/mirval")) << "the file's values are taken in";
    EXPECT_EQ(launcher->server, 2u);
    EXPECT_FALSE(launcher->auto_download);

    // From now on the settings in force are the file's: a save writes them as they are.
    launcher->auto_download = true;
    launcher->save_settings();
    EXPECT_TRUE(settings_on_disk().find(R"("auto_download":true)") != std::string::npos);
  }
}

TEST_F(LauncherTest, ADamagedSettingsFileIsReplacedFreely) {
  // This content can be read but is no JSON, unlike a file that cannot be read at all.
  // Construction moves it away, so the next save has nothing to merge with and writes plain
  // defaults.
  write_settings_json("{not json");
  auto launcher = build();
  EXPECT_TRUE(launcher->status.starts_with("Настройки не прочитаны: Повреждены настройки, требуется диагностика: "))
      << launcher->status;
  EXPECT_FALSE(std::filesystem::exists(settings_path())) << "set aside";
  launcher->save_settings();
  EXPECT_EQ(settings_on_disk(),
            R"({"version":1,"client":"","client_acknowledged":false,"server":"2","online":true,"manifest":"",)"
            R"("overlay":"","check_on_startup":true,"auto_download":true,"accounts_form_collapsed":false,)"
            R"("language":"ru"})");
}

// A stored path that can never be used is damage like any other: the file is set aside and
// saves work again. Where setting it aside fails, saves stay refused and the notice names the
// file the player has to remove.
TEST_F(LauncherTest, ASettingsFileWithAnUnusablePathLeavesNoDeadEnd) {
  // The raw string keeps the backslash, so the file is valid JSON and the parser turns the escape
  // into a NUL character inside the path. No file system call can take such a name.
  const std::string with_nul =
      R"({"version":1,"client":"C:\u0000x","server":"26","online":true,"manifest":"","overlay":""})";
  for (const bool move_fails : {false, true}) {
    SCOPED_TRACE(move_fails ? "the move fails" : "set aside");
    std::filesystem::remove_all(data_);
    write_settings_json(with_nul);
    // Setting the file aside is a rename, and this makes it fail. The fault stays active through
    // build() and the first save.
    if (move_fails) platform::fault::inject(Op::Rename, EIO, 1, ".bad-", 1000);
    auto launcher = build();
    launcher->check_on_startup = false;
    launcher->save_settings();
    if (!move_fails) {
      EXPECT_EQ(launcher->status.find("Настройки не сохранены"), std::string::npos) << launcher->status;
      EXPECT_TRUE(settings_on_disk().find(R"("check_on_startup":false)") != std::string::npos) << settings_on_disk();
      continue;
    }
    const std::string remove = "Повреждённый файл настроек не удалось отложить; удалите его: " + settings_path().string();
    EXPECT_EQ(launcher->status, "Настройки не сохранены: " + remove);
    // The damaged file must still be there byte for byte, since the player has been told to remove
    // it.
    EXPECT_EQ(settings_on_disk(), with_nul);
    platform::fault::clear();
    std::filesystem::remove(settings_path());  // as the notice says
    // The same launcher saves again without a restart, and the check_on_startup change refused
    // before is written now.
    launcher->save_settings();
    EXPECT_TRUE(settings_on_disk().find(R"("check_on_startup":false)") != std::string::npos) << settings_on_disk();
  }
}

TEST_F(LauncherTest, PlaceholdersInBothLanguages) {
  struct Row {
    // A pointer to member lets one table name the inputs, and the same launcher is checked in both
    // languages. The switch therefore has to update the existing inputs, not just those of a new
    // launcher.
    std::shared_ptr<TextInput> Launcher::*input;
    std::string_view ru;
    std::string_view en;
  };
  std::vector<Row> rows{
      {&Launcher::login_input, "Логин", "Login"},
      {&Launcher::password_input, "Пароль", "Password"},
      {&Launcher::search_input, "Поиск по логину, комментарию...", "Search by login or comment…"},
      {&Launcher::comment_input, "Комментарий · до 18 символов", "Comment · up to 18 characters"},
      {&Launcher::list_name_input, "Название вкладки · до 24 символов", "List name · up to 24 characters"},
  };
  auto launcher = build();
  for (const Row& row : rows) EXPECT_EQ(((*launcher).*row.input)->placeholder(), row.ru);
  launcher->set_language(Language::English);
  for (const Row& row : rows) EXPECT_EQ(((*launcher).*row.input)->placeholder(), row.en);
}

TEST_F(LauncherTest, AFailedTrayRebuildIsLogged) {
  accounts::AccountsStore store = accounts::new_accounts_store();
  store.accounts.push_back({.id = "a1", .login = "player", .server = "2", .comment = "", .tab_id = "main",
                            .password = "pw", .favorite = true});
  save_store(store);
  // This must come before build(), because construction fills the tray menu. With 0 the first
  // append already fails, yet the launcher is still built and only logs the failure.
  native_menu_->fail_after(0);
  auto launcher = build();
  ASSERT_EQ(launcher->operation_log.size(), 1u);
  EXPECT_EQ(launcher->operation_log[0].text, "[09:05:07] Меню трея не обновлено: " + native_menu_->append_error);
  EXPECT_EQ(launcher->operation_log[0].level, 0);

  native_menu_->fail_appends_after.reset();
  launcher->refresh_tray_menu(store);
  // The full menu appears once, with nothing left over or doubled from the failed attempt. A
  // successful rebuild adds no log line.
  EXPECT_EQ(native_menu_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход", "player (Соррел)"}));
  EXPECT_EQ(launcher->operation_log.size(), 1u);
}

TEST_F(LauncherTest, MessagesShowInTheInterfaceLanguage) {
  auto launcher = build();
  // The line is logged in Russian before the switch and still comes out in English at the end:
  // translation happens when lines are shown, and the time stamp in front is kept.
  launcher->append_log(1, "Игра запущена");
  EXPECT_EQ(translate_log_line(*launcher, "Игра запущена"), "Игра запущена");
  launcher->set_language(Language::English);
  EXPECT_EQ(translate_log_line(*launcher, "Игра запущена"), "Game launched");
  EXPECT_EQ(translate_log_line(*launcher, launcher->status), "Select the game folder");
  EXPECT_EQ(translate_log_lines(*launcher), std::vector<std::string>{"[09:05:07] Game launched"});
}

}  // namespace
}  // namespace mirval::app::test
