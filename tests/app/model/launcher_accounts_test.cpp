// Account operations and key handling on a real account store.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "app/model/keys.h"
#include "app/model/translation.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/account_queries.h"
#include "core/accounts/secrets_protection.h"
#include "launcher_fixture.h"
#include "support/event_limit.h"
#include "platform/file_lock.h"
#include "support/dropped_password.h"
#include "support/immutable_folder.h"
#include "support/stopped_holder.h"

namespace mirval::app::test {
namespace {

class AccountsTest : public LauncherTest {
 public:
  std::filesystem::path store_dir() const { return data_ / "accounts"; }
  // Two accounts in "main", one list "Твинки" holding a shortcut to the first.
  std::shared_ptr<Launcher> with_accounts() {
    accounts::AccountForm hero{"Hero", "secret-1", "2", "основной", "main"};
    accounts::AccountForm mage{"mage", "secret-2", "26", "", "main"};
    EXPECT_TRUE(accounts::save_account(store_dir(), std::nullopt, hero));
    auto saved = accounts::save_account(store_dir(), std::nullopt, mage);
    EXPECT_TRUE(saved);
    hero_ = saved->accounts[0].login == "hero" ? saved->accounts[0].id : saved->accounts[1].id;
    mage_ = saved->accounts[0].login == "mage" ? saved->accounts[0].id : saved->accounts[1].id;
    return build();
  }
  std::string last_log(const Launcher& launcher) const {
    return launcher.operation_log.empty() ? "" : launcher.operation_log.back().text.substr(11);
  }
  std::string tab_id(const Launcher& launcher, std::string_view name) const {
    for (const auto& tab : launcher.accounts.tabs) {
      if (tab.name == name) return tab.id;
    }
    return "";
  }
  void no_password_anywhere(const Launcher& launcher) const {
    for (const LogEntry& entry : launcher.operation_log) {
      EXPECT_EQ(entry.text.find("secret-"), std::string::npos) << entry.text;
    }
    EXPECT_EQ(launcher.ui.accounts_notice.value_or("").find("secret"), std::string::npos);
  }

  std::string hero_;
  std::string mage_;
};

TEST_F(AccountsTest, FavouriteDeleteAndUnknownIds) {
  auto launcher = with_accounts();
  int redraws = window_->redraws;
  launcher->toggle_favorite("nobody");
  launcher->delete_account("nobody");
  launcher->select_account("nobody");
  EXPECT_EQ(window_->redraws, redraws);

  launcher->toggle_favorite(mage_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт добавлен в избранное");
  EXPECT_EQ(last_log(*launcher), "Аккаунт добавлен в избранное (логин=mage)");
  EXPECT_EQ(launcher->accounts.accounts[0].login, "mage");
  launcher->toggle_favorite(mage_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт убран из избранного");
  EXPECT_EQ(last_log(*launcher), "Аккаунт убран из избранного (логин=mage)");

  launcher->delete_account(mage_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт mage удалён");
  EXPECT_EQ(last_log(*launcher), "Аккаунт удалён (логин=mage)");
  EXPECT_EQ(launcher->accounts.accounts.size(), 1u);
  EXPECT_EQ(launcher->operation_log.back().level, 0);
  no_password_anywhere(*launcher);
}

TEST_F(AccountsTest, MoveNoticesByTheShortcutsLeft) {
  auto launcher = with_accounts();
  for (std::string name : {"Твинки", "Склад", "Пусто"}) {
    launcher->list_name_input->set_value("  " + name + " ");
    launcher->create_list();
    EXPECT_EQ(launcher->ui.accounts_notice, "Вкладка " + name);
    EXPECT_EQ(launcher->current_list, tab_id(*launcher, name));
    EXPECT_EQ(launcher->list_name_input->value(), "");
  }
  EXPECT_EQ(launcher->accounts_scroll->take_scroll_to_item(), 3u);
  std::string twinks = tab_id(*launcher, "Твинки");
  std::string store = tab_id(*launcher, "Склад");
  std::string empty = tab_id(*launcher, "Пусто");
  launcher->current_list = "main";

  // Moving to the account's own list changes nothing.
  int redraws = window_->redraws;
  launcher->move_account_to_list(hero_, "main");
  EXPECT_EQ(window_->redraws, redraws);

  launcher->move_account_to_list(hero_, twinks);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт hero перенесён");
  EXPECT_EQ(last_log(*launcher), "Аккаунт hero перенесён в другую вкладку");
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), hero_, "main"));
  launcher->move_account_to_list(hero_, store);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт hero перенесён. Ярлык остался во вкладке Основной");
  ASSERT_TRUE(accounts::add_tab_shortcut(store_dir(), hero_, twinks));
  // The list on screen is the target: still carried out from a search section.
  launcher->current_list = empty;
  launcher->move_account_to_list(hero_, empty);
  EXPECT_EQ(launcher->ui.accounts_notice,
            "Аккаунт hero перенесён. Ярлыки остались во вкладках Основной, Твинки");

  launcher->move_account_to_list("nobody", twinks);
  EXPECT_EQ(launcher->ui.accounts_notice, "Ошибка аккаунта: аккаунт не найден");
  launcher->move_account_to_list(mage_, "no-such-list");
  EXPECT_TRUE(launcher->ui.accounts_notice->starts_with("Ошибка аккаунта: ")) << *launcher->ui.accounts_notice;

  // Deleting the account of the shown list keeps the list while it exists.
  launcher->delete_account(hero_);
  EXPECT_EQ(launcher->current_list, empty);
}

TEST_F(AccountsTest, SavingFromTheEditor) {
  auto launcher = build();
  launcher->ui.open_editor(nullptr, "main", "2");
  launcher->login_input->set_value(" Newbie ");
  launcher->password_input->set_value("secret-3");
  launcher->ui.form_server = 2;
  window_->focused = launcher->login_input.get();
  launcher->save_account_from_editor();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
  EXPECT_EQ(last_log(*launcher), "Аккаунт сохранён (логин= Newbie , сервер=26)");
  EXPECT_TRUE(launcher->ui.editor_closed);
  EXPECT_EQ(window_->focused, nullptr);
  ASSERT_EQ(launcher->accounts.accounts.size(), 1u);
  EXPECT_EQ(launcher->accounts.accounts[0].server, "26");
  no_password_anywhere(*launcher);

  // A refused save keeps the editor open with the error, logs nothing, keeps the notice.
  std::size_t logged = launcher->operation_log.size();
  launcher->ui.open_editor(nullptr, "main", "2");
  launcher->login_input->set_value("other");
  launcher->password_input->set_value("");
  launcher->save_account_from_editor();
  ASSERT_TRUE(launcher->ui.editor_error);
  EXPECT_TRUE(launcher->ui.editor_error->starts_with("Ошибка аккаунта: ")) << *launcher->ui.editor_error;
  EXPECT_FALSE(launcher->ui.editor_closed);
  EXPECT_EQ(launcher->operation_log.size(), logged);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
}

// Damaged account files are reported once at start; the store they leave (empty when the
// list could not be read, the list without passwords when the secrets could not) is on
// the accounts page at once, takes new accounts and re-entered passwords, and the next
// start says nothing more.
TEST_F(AccountsTest, DamagedAccountFilesAreReportedOnceAndThePageGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string reported;
    bool list_kept;
  };
  const std::filesystem::path list = store_dir() / "accounts.json";
  const std::filesystem::path secrets = store_dir() / "secrets.bin";
  const Case cases[] = {
      {"list not JSON", [&] { mirval::test::write_file(list, "{\"version\":1,\"acc"); },
       "Аккаунты не прочитаны: Повреждён список аккаунтов, требуется диагностика: ", false},
      {"per-user key lost", [&] { std::filesystem::remove_all(temp_ / "config"); },
       "Пароли аккаунтов не прочитаны, введите их заново: DPAPI: The data is invalid. (0x8007004A)", true},
      {"secrets missing", [&] { std::filesystem::remove(secrets); },
       "Пароли аккаунтов не прочитаны, введите их заново: Файл аккаунтов не найден: " + secrets.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_dir());
    with_accounts();
    c.damage();
    auto launcher = build();
    EXPECT_TRUE(launcher->status.starts_with(c.reported)) << launcher->status;
    EXPECT_EQ(launcher->ui.accounts_notice, launcher->status);
    std::vector<std::string> logins;
    for (const auto& account : launcher->accounts.accounts) {
      logins.push_back(account.login);
      EXPECT_EQ(account.password, "");
    }
    const std::vector<std::string> kept_logins = c.list_kept ? std::vector<std::string>{"hero", "mage"}
                                                             : std::vector<std::string>{};
    EXPECT_EQ(logins, kept_logins);

    launcher->set_page(LauncherPage::Accounts);
    launcher->open_new_account_editor();
    launcher->login_input->set_value("newbie");
    launcher->password_input->set_value("secret-3");
    launcher->save_account_from_editor();
    EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
    EXPECT_EQ(launcher->accounts.accounts.size(), c.list_kept ? 3u : 1u);
    if (c.list_kept) {
      launcher->open_account_editor(hero_);
      EXPECT_EQ(window_->focused, launcher->password_input.get());
      launcher->password_input->set_value("secret-again");
      launcher->save_account_from_editor();
      EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
    }

    auto next = build();
    EXPECT_FALSE(next->status.starts_with("Аккаунты не прочитаны")) << next->status;
    EXPECT_FALSE(next->status.starts_with("Пароли аккаунтов не прочитаны")) << next->status;
    EXPECT_FALSE(next->ui.accounts_notice);
    EXPECT_EQ(next->accounts, launcher->accounts);
    for (const auto& account : next->accounts.accounts) {
      EXPECT_EQ(account.password.empty(), account.login == "mage") << account.login;
    }
    no_password_anywhere(*launcher);
  }
}

// Damage of every kind the store words itself, met at the start or by a change, is told in
// Russian; in the English interface the same notice reads in English, its cause included.
TEST_F(AccountsTest, DamageToldInTheEnglishInterfaceReadsInEnglish) {
  namespace fs = std::filesystem;
  const fs::path list = store_dir() / "accounts.json";
  const fs::path secrets = store_dir() / "secrets.bin";
  const fs::path keys = temp_ / "config" / "mirval-data-protection";
  const auto sealed = [](std::string_view plain) {
    auto blob = accounts::protect_secrets(plain, accounts::ProtectDirection::Protect);
    EXPECT_TRUE(blob) << blob.error();
    return blob.value_or("");
  };
  const auto write_list = [&](std::string_view text) { return [&, text] { mirval::test::write_file(list, text); }; };
  const std::string deep = R"({"version":1,"accounts":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const struct {
    std::string_view name;
    std::function<void()> damage;
  } cases[] = {
      {"list cut short", write_list(R"({"version":1,"accounts":[x)")},
      {"list without its records", write_list(R"({"version":1})")},
      {"a field of the wrong type", write_list(R"({"version":"1","accounts":[]})")},
      {"list no object", write_list("[1]")},
      {"a key twice", write_list(R"({"version":1,"version":1,"accounts":[]})")},
      {"nested too deeply", write_list(deep)},
      {"a number out of range", write_list(R"({"version":123456789012345678901234567890,"accounts":[]})")},
      {"a folder in the list's place", [&] { fs::remove(list); fs::create_directory(list); }},
      {"secrets without a password",
       [&] { mirval::test::write_file(secrets, sealed(R"({"version":1,"passwords":[{"id":"a"}]})")); }},
      {"the key folder another user's", [&] { ASSERT_EQ(::chown(keys.c_str(), 4242, 4242), 0); }},
      {"the key folder a link elsewhere",
       [&] {
         const fs::path elsewhere = temp_ / "elsewhere";
         fs::rename(keys, elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         fs::create_directory_symlink(elsewhere, keys);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir());
    fs::remove_all(temp_ / "config");
    fs::remove_all(temp_ / "elsewhere");
    with_accounts();
    c.damage();
    auto launcher = build();
    // Met at the start, or else by the next change.
    if (!launcher->ui.accounts_notice) launcher->toggle_favorite(hero_);
    const std::string told = launcher->status_line();
    ASSERT_TRUE(has_cyrillic(told)) << told;
    const std::string english = translate_log_line(Language::English, told);
    EXPECT_FALSE(has_cyrillic(english)) << told << "\n -> " << english;
  }
}

// Damage an operation meets rather than the start's load (the key lost while the launcher
// runs): the player is told in the damage's words with the store the repair left, the
// notice stays over later status lines until the accounts page is opened, and Play of an
// account waiting for its password says to enter it again.
TEST_F(AccountsTest, DamageMetByAnOperationIsToldInTheDamageWordsUntilTheAccountsPage) {
  auto launcher = with_accounts();
  ASSERT_FALSE(launcher->ui.damage_notice);
  std::filesystem::remove_all(temp_ / "config");
  launcher->toggle_favorite(hero_);
  const std::string told = "Пароли аккаунтов не прочитаны, введите их заново: DPAPI: The data is invalid. (0x8007004A)";
  EXPECT_EQ(launcher->status, told);
  EXPECT_EQ(launcher->ui.damage_notice, told);
  for (const auto& account : launcher->accounts.accounts) EXPECT_EQ(account.password, "") << account.login;

  launcher->status = "Лаунчер обновлён";  // a later status line
  EXPECT_EQ(launcher->status_line(), told);

  launcher->play_account(hero_);
  EXPECT_EQ(launcher->status, "Ошибка запуска игры: Пароль аккаунта hero не прочитан, введите его заново");
  EXPECT_EQ(launcher->status_line(), told);

  launcher->set_page(LauncherPage::Accounts);
  EXPECT_EQ(launcher->ui.accounts_notice, told);
  EXPECT_FALSE(launcher->ui.damage_notice);
  EXPECT_EQ(launcher->status_line(), launcher->status);
  // Told once: the next change goes through without a report.
  launcher->toggle_favorite(mage_);
  EXPECT_FALSE(launcher->ui.damage_notice);
}

// A password changed while another per-user key was in use: back under the first key the
// account waits for it, its row is marked and the player is told, rather than Play quietly
// sending the password the player replaced. The other accounts keep theirs.
TEST_F(AccountsTest, APasswordChangedUnderAnotherKeyIsWaitedForBackUnderTheFirst) {
  with_accounts();
  std::filesystem::rename(temp_ / "config", temp_ / "config-a");
  auto under_b = build();
  under_b->set_page(LauncherPage::Accounts);
  under_b->open_account_editor(hero_);
  under_b->password_input->set_value("secret-changed");
  under_b->save_account_from_editor();
  ASSERT_EQ(under_b->ui.accounts_notice, "Аккаунт сохранён");
  std::filesystem::rename(temp_ / "config", temp_ / "config-b");
  std::filesystem::rename(temp_ / "config-a", temp_ / "config");

  auto back = build();
  EXPECT_TRUE(back->status.starts_with("Пароли аккаунтов не прочитаны, введите их заново: ")) << back->status;
  EXPECT_EQ(back->ui.damage_notice, back->status);
  for (const auto& account : back->accounts.accounts) {
    EXPECT_EQ(accounts::waits_for_password(account), account.id == hero_) << account.login;
  }
  back->play_account(hero_);
  EXPECT_EQ(back->status, "Ошибка запуска игры: Пароль аккаунта hero не прочитан, введите его заново");
  EXPECT_FALSE(build()->ui.damage_notice) << "told once";
}

TEST_F(AccountsTest, EnterRules) {
  auto launcher = build();
  launcher->set_page(LauncherPage::Accounts);
  launcher->ui.open_editor(nullptr, "main", "2");
  launcher->login_input->set_value("x");
  launcher->password_input->set_value("p");
  launcher->ui.server_picker_open = true;
  launcher->submit_enter(EnterSource::Editor);
  EXPECT_FALSE(launcher->ui.editor_closed);
  launcher->ui.server_picker_open = false;
  launcher->submit_enter(EnterSource::Search);
  launcher->hotkey_capture = "someone";
  launcher->submit_enter(EnterSource::Editor);
  EXPECT_EQ(launcher->accounts.accounts.size(), 0u);
  launcher->hotkey_capture.reset();
  launcher->submit_enter(EnterSource::Editor);
  EXPECT_EQ(launcher->accounts.accounts.size(), 1u);
  launcher->list_name_input->set_value("Лист");
  launcher->submit_enter(EnterSource::ListName);  // the dialog is closed
  EXPECT_EQ(launcher->accounts.tabs.size(), 1u);
  launcher->ui.create_list_open = true;
  launcher->submit_enter(EnterSource::ListName);
  EXPECT_EQ(launcher->accounts.tabs.size(), 2u);
}

TEST_F(AccountsTest, SelectSwitchServerAndATrayThatCannotRebuild) {
  auto launcher = with_accounts();
  launcher->server = 2;
  launcher->select_account(hero_);
  EXPECT_EQ(launcher->login_input->value(), "hero");
  EXPECT_EQ(launcher->comment_input->value(), "основной");
  EXPECT_EQ(launcher->ui.accounts_notice, "Выбран аккаунт hero");
  EXPECT_EQ(launcher->server, 0u);  // no client folder: switched and stored
  EXPECT_EQ(launcher->accounts.default_server, "2");
  launcher->select_account(mage_);
  EXPECT_EQ(launcher->server, 0u);  // only a switch to "2" is carried out

  native_menu_->fail_after(0);
  launcher->toggle_favorite(hero_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт добавлен в избранное");
  EXPECT_TRUE(launcher->accounts.accounts[0].favorite);
  bool tray_logged = false;
  for (const LogEntry& entry : launcher->operation_log) {
    tray_logged |= entry.text.find("Меню трея не обновлено: ") != std::string::npos;
  }
  EXPECT_TRUE(tray_logged);
}

TEST_F(AccountsTest, EditorOpenersListsShortcutsAndDefaultServer) {
  auto launcher = with_accounts();
  int redraws = window_->redraws;
  launcher->open_account_editor("nobody");
  EXPECT_TRUE(launcher->ui.editor_closed);
  EXPECT_EQ(window_->redraws, redraws);

  launcher->ui.help_dialog = true;
  launcher->open_account_editor(mage_);
  EXPECT_FALSE(launcher->ui.editor_closed);
  EXPECT_FALSE(launcher->ui.help_dialog);
  EXPECT_EQ(launcher->ui.editing_account, mage_);
  EXPECT_EQ(launcher->ui.form_server, 2u);
  EXPECT_EQ(launcher->login_input->value(), "mage");
  EXPECT_EQ(launcher->password_input->value(), "secret-2");
  EXPECT_EQ(window_->focused, launcher->password_input.get());

  launcher->open_new_account_editor();
  EXPECT_EQ(launcher->ui.editing_account, std::nullopt);
  EXPECT_EQ(launcher->login_input->value(), "");
  EXPECT_EQ(launcher->password_input->value(), "");
  EXPECT_EQ(window_->focused, launcher->login_input.get());

  // Choosing the default it already is writes the store again.
  launcher->ui.default_server_dialog = true;
  const auto list_file = store_dir() / "accounts.json";
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(list_file, long_ago);
  launcher->choose_default_server(0);
  EXPECT_GT(std::filesystem::last_write_time(list_file), long_ago);
  EXPECT_EQ(launcher->ui.accounts_notice, "Сервер по умолчанию сохранён");
  EXPECT_FALSE(launcher->ui.default_server_dialog);
  auto on_disk = accounts::load_accounts_store(store_dir());
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->default_server, "2");

  // A list deleted behind the launcher's back: the prompt stays and says why.
  launcher->list_name_input->set_value("b");
  launcher->create_list();
  std::string b = tab_id(*launcher, "b");
  ASSERT_TRUE(accounts::delete_tab(store_dir(), b));
  launcher->ui.confirm_delete_list = b;
  launcher->delete_list(b);
  EXPECT_EQ(launcher->ui.accounts_notice, "Изменения не сохранены: Вкладка не найдена");
  EXPECT_EQ(launcher->ui.confirm_delete_list, b);

  launcher->list_name_input->set_value("c");
  launcher->create_list();
  std::string c = tab_id(*launcher, "c");
  launcher->toggle_list_shortcut(hero_, c, true);
  EXPECT_EQ(launcher->ui.accounts_notice, "Ярлык добавлен");
  launcher->toggle_list_shortcut(hero_, c, true);
  EXPECT_EQ(launcher->ui.accounts_notice, "Изменения не сохранены: Ярлык уже существует");
  launcher->toggle_list_shortcut(hero_, c, false);
  EXPECT_EQ(launcher->ui.accounts_notice, "Ярлык убран из вкладки");
  launcher->ui.confirm_delete_list = c;
  launcher->delete_list(c);
  EXPECT_EQ(launcher->ui.accounts_notice, "Вкладка удалена. Аккаунты перенесены в основной список.");
  EXPECT_EQ(launcher->current_list, "main");
  EXPECT_EQ(launcher->ui.confirm_delete_list, std::nullopt);
  on_disk = accounts::load_accounts_store(store_dir());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->tabs.size(), 1u);
}

TEST(KeystrokeText, Table) {
  struct Case {
    KeyPress press;
    std::string result;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"A", true, false, true, false}, "a+ctrl+shift"},
           {{"f", true}, "ctrl+f"},
           {{"F4", false, true}, "alt+f4"},
           {{"1", true}, "1+ctrl"},
           {{"z", true, true, true, true}, "alt+ctrl+meta+shift+z"},
           {{" ", true}, "ctrl+space"},
           {{"q"}, "q"},
           {{"tab", false, false, true}, "shift+tab"},
           {{"backspace"}, "Недопустимая клавиша"},
           {{","}, "Недопустимая клавиша"},
       }) {
    auto text = keystroke_text(c.press);
    EXPECT_EQ(text ? *text : text.error(), c.result) << c.press.key;
  }
}

TEST_F(AccountsTest, CaptureAndAccountHotkeys) {
  auto launcher = with_accounts();
  launcher->set_page(LauncherPage::Accounts);
  launcher->begin_hotkey_capture(hero_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Нажмите сочетание. Escape отменяет.");
  EXPECT_FALSE(launcher->on_key_down({"Control", true}));  // a bare modifier changes nothing
  EXPECT_EQ(launcher->hotkey_capture, hero_);
  EXPECT_TRUE(launcher->on_key_down({"backspace"}));
  EXPECT_EQ(launcher->ui.accounts_notice, "Недопустимая клавиша");
  EXPECT_EQ(launcher->hotkey_capture, hero_);
  EXPECT_TRUE(launcher->on_key_down({"b", true}));
  EXPECT_EQ(launcher->ui.accounts_notice, "Привязка b+ctrl");
  EXPECT_EQ(launcher->hotkey_capture, std::nullopt);

  launcher->begin_hotkey_capture(mage_);
  EXPECT_TRUE(launcher->on_key_down({"B", true}));
  EXPECT_EQ(launcher->ui.accounts_notice, "Ошибка аккаунта: Комбинация уже занята");
  EXPECT_EQ(launcher->hotkey_capture, std::nullopt);

  launcher->begin_hotkey_capture(mage_);
  EXPECT_TRUE(launcher->on_key_down({"escape", true}));
  EXPECT_EQ(launcher->ui.accounts_notice, "Привязка отменена");
  EXPECT_EQ(launcher->ui.page, LauncherPage::Accounts);

  // Ctrl+F during a capture becomes the combination.
  launcher->begin_hotkey_capture(mage_);
  EXPECT_TRUE(launcher->on_key_down({"f", true}));
  EXPECT_EQ(launcher->ui.accounts_notice, "Привязка ctrl+f");

  // Unbinding ends the capture even when there is no binding.
  launcher->begin_hotkey_capture(hero_);
  launcher->remove_key_binding(hero_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Привязка клавиш удалена");
  launcher->begin_hotkey_capture(hero_);
  launcher->remove_key_binding(hero_);
  EXPECT_EQ(launcher->ui.accounts_notice, "Изменения не сохранены: Привязка не найдена");
  EXPECT_EQ(launcher->hotkey_capture, std::nullopt);

  // Ctrl+F bound to an account plays it (no client folder: the Play asks for one).
  launcher->set_page(LauncherPage::Settings);
  launcher->ui.accounts_notice.reset();
  EXPECT_TRUE(launcher->on_key_down({"F", true}));
  EXPECT_EQ(launcher->status, "Сначала выберите папку игры");
  EXPECT_EQ(launcher->ui.page, LauncherPage::Settings);
  // With a text input focused it does nothing.
  launcher->status.clear();
  window_->focused = launcher->search_input.get();
  EXPECT_FALSE(launcher->on_key_down({"f", true}));
  EXPECT_EQ(launcher->status, "");
}

TEST_F(AccountsTest, KeyRulesWithoutACapture) {
  auto launcher = build();
  // Ctrl+F opens the search on Accounts; Ctrl+Shift+F does not.
  launcher->set_page(LauncherPage::Settings);
  EXPECT_FALSE(launcher->on_key_down({"f", true, false, true}));
  EXPECT_EQ(launcher->ui.page, LauncherPage::Settings);
  EXPECT_TRUE(launcher->on_key_down({"f", true}));
  EXPECT_EQ(launcher->ui.page, LauncherPage::Accounts);
  EXPECT_EQ(window_->focused, launcher->search_input.get());
  // Escape steps back and clears the focus.
  EXPECT_FALSE(launcher->on_key_down({"Escape"}));
  EXPECT_EQ(launcher->ui.page, LauncherPage::Settings);
  EXPECT_EQ(window_->focused, nullptr);
  // Nothing but Escape while an overlay, the editor, an exit or the update prompt is there.
  launcher->update_prompt_open = true;
  launcher->update_prompt_version = "2";
  EXPECT_FALSE(launcher->on_key_down({"f", true}));
  EXPECT_EQ(launcher->ui.page, LauncherPage::Settings);
  launcher->update_prompt_open = false;
  launcher->update_prompt_version.reset();
  // The folder prompt listens only to Escape.
  launcher->pending_folder = temp_.path();
  EXPECT_FALSE(launcher->on_key_down({"f", true}));
  EXPECT_EQ(launcher->ui.page, LauncherPage::Settings);
  EXPECT_TRUE(launcher->on_key_down({"escape"}));
  EXPECT_EQ(launcher->pending_folder, std::nullopt);
  EXPECT_EQ(launcher->ui.page, LauncherPage::Settings);
}

// A store another process holds at start holds neither the window nor the accounts: the start
// gives up on it after its short wait, says so, and reads the store once the lock is free, by
// its poll, when the page is opened, or by the player's first change (which reads the store
// before it saves, so the two accounts on disk survive it). While it stays busy, a change
// fails in the busy words and leaves the store as it was.
TEST_F(AccountsTest, ABusyStoreAtStartIsReadOnceItIsFree) {
  const std::string busy = "Аккаунты не прочитаны: Аккаунты заняты другим процессом";
  struct Road {
    const char* name;
    std::function<void(Launcher&)> read;
  };
  const Road roads[] = {
      {"poll", [&](Launcher&) { time_->advance(kUnreadStorePoll); }},
      {"page opened", [](Launcher& l) { l.set_page(LauncherPage::Accounts); }},
      {"a change", [](Launcher& l) {
         l.ui.create_list_open = true;
         l.list_name_input->set_value("Твинки");
         l.create_list();
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::filesystem::remove_all(store_dir());
    const std::string free_status = with_accounts()->status_line();
    auto lock = platform::FileLock::try_acquire(store_dir() / std::string(accounts::kLockFileName));
    ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);

    const auto started = std::chrono::steady_clock::now();
    auto launcher = build();
    // One short wait, never the store's own (the start used to make three of those).
    EXPECT_LT(std::chrono::steady_clock::now() - started, accounts::kStoreLockWait);
    EXPECT_TRUE(launcher->accounts_unread());
    EXPECT_EQ(launcher->accounts, accounts::new_accounts_store());
    EXPECT_EQ(launcher->status_line(), busy);
    // Still busy: the polls and a visit to the page read nothing and say it again.
    time_->advance(kUnreadStorePoll * 4);
    launcher->set_page(LauncherPage::Accounts);
    EXPECT_TRUE(launcher->accounts_unread());
    EXPECT_EQ(launcher->ui.accounts_notice, busy);
    launcher->set_page(LauncherPage::Home);
    if (std::string_view(road.name) == "a change") {
      launcher->set_page(LauncherPage::Accounts);
      launcher->ui.create_list_open = true;
      launcher->list_name_input->set_value("Пока занято");
      launcher->create_list();
      EXPECT_EQ(launcher->ui.accounts_notice, "Не создана вкладка «Пока занято»: аккаунты заняты другим процессом");
      launcher->set_page(LauncherPage::Home);
    }

    lock->second = platform::FileLock();
    const int redraws = window_->redraws;
    road.read(*launcher);
    EXPECT_FALSE(launcher->accounts_unread());
    if (std::string_view(road.name) == "poll") {
      EXPECT_GT(window_->redraws, redraws);
    }
    std::vector<std::string> logins;
    for (const auto& account : launcher->accounts.accounts) logins.push_back(account.login);
    EXPECT_EQ(logins, (std::vector<std::string>{"hero", "mage"}));
    const accounts::AccountsStore on_disk = *accounts::load_accounts_store(store_dir());
    EXPECT_EQ(on_disk.accounts, launcher->accounts.accounts);
    EXPECT_EQ(on_disk.tabs, launcher->accounts.tabs);
    EXPECT_EQ(tab_id(*launcher, "Твинки").empty(), std::string_view(road.name) != "a change");
    EXPECT_TRUE(tab_id(*launcher, "Пока занято").empty());
    // The busy words are gone once the store is read; what the change said stays.
    EXPECT_EQ(launcher->status_line(), free_status);
    EXPECT_NE(launcher->ui.accounts_notice, busy);
    // Nothing more to poll for.
    time_->advance(kUnreadStorePoll * 4);
    EXPECT_EQ(time_->pending_timers(), 0u) << "a poll outlived the read";
  }
}


// The levels of the log lines whose text is `text`.
std::vector<int> logged(const Launcher& launcher, std::string_view text) {
  std::vector<int> levels;
  for (const LogEntry& entry : launcher.operation_log) {
    if (entry.text.size() > 11 && std::string_view(entry.text).substr(11) == text) levels.push_back(entry.level);
  }
  return levels;
}

// What the start has to tell of the store it read is told in the words of its kind, never
// as a store not read when it was; the status line and the page carry it, and the log holds
// it whole once, at the level of its kind (damage 3, a busy or read-only folder 2), however
// often the store is read again while the event lasts. A read-only folder asks for no
// password it could not keep. A stray report file tells nothing.
TEST_F(AccountsTest, StoreNoticesAreToldInTheirOwnWordsAndLoggedWholeOnce) {
  const std::string read_only = "Аккаунты только для чтения: изменения не сохраняются";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> told;  // none: nothing told of the store
    int level;
    std::vector<std::string> with_passwords;  // logins read with their password
  };
  const auto only_mage_password = [&] { mirval::test::drop_password(store_dir(), hero_); };
  mirval::test::ImmutableLifted lifted;
  const Case cases[] = {
      {"read-only folder",
       [&] { ASSERT_TRUE(mirval::test::set_immutable(store_dir(), true)); }, read_only, 2, {"hero", "mage"}},
      {"read-only folder, a password missing",
       [&] {
         only_mage_password();
         ASSERT_TRUE(mirval::test::set_immutable(store_dir(), true));
       },
       "Повреждение аккаунтов не исправлено: папка только для чтения, изменения не сохраняются: Нет пароля для hero", 3,
       {"mage"}},
      {"damage repaired, a password missing", only_mage_password,
       "Пароли аккаунтов не прочитаны, введите их заново: Нет пароля для hero", 3, {"mage"}},
      {"empty report file", [&] { mirval::test::write_file(store_dir() / "accounts.report.txt", ""); }, std::nullopt,
       0, {"hero", "mage"}},
      {"foreign report file",
       [&] { mirval::test::write_file(store_dir() / "accounts.report.txt", "Аккаунт взломан, позвоните нам"); },
       std::nullopt, 0, {"hero", "mage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)mirval::test::set_immutable(store_dir(), false);
    std::filesystem::remove_all(store_dir());
    const std::string quiet_status = with_accounts()->status;
    lifted.folder = store_dir();
    c.make();
    if (HasFatalFailure()) return;
    auto launcher = build();
    std::vector<std::string> with_passwords;
    for (const auto& account : launcher->accounts.accounts) {
      if (!account.password.empty()) with_passwords.push_back(account.login);
    }
    EXPECT_EQ(with_passwords, c.with_passwords);
    EXPECT_EQ(launcher->accounts.accounts.size(), 2u);
    if (!c.told) {
      EXPECT_EQ(launcher->status_line(), quiet_status);
      EXPECT_FALSE(launcher->ui.accounts_notice);
      for (const LogEntry& entry : launcher->operation_log) EXPECT_EQ(entry.level, 0) << entry.text;
      continue;
    }
    EXPECT_EQ(launcher->status_line(), *c.told);
    EXPECT_EQ(logged(*launcher, *c.told), std::vector<int>{c.level});
    // Read again while the event lasts: by the poll, and by a visit to the page.
    time_->advance(kUnreadStorePoll * 3);
    launcher->set_page(LauncherPage::Accounts);
    EXPECT_EQ(launcher->ui.accounts_notice, *c.told);
    EXPECT_EQ(logged(*launcher, *c.told), std::vector<int>{c.level});
    if (!std::string_view(c.name).starts_with("read-only")) continue;
    // Saving stays refused, in words.
    launcher->open_new_account_editor();
    launcher->login_input->set_value("newbie");
    launcher->password_input->set_value("secret-3");
    launcher->save_account_from_editor();
    EXPECT_EQ(launcher->ui.editor_error,
              "Ошибка аккаунта: Папка аккаунтов доступна только для чтения: изменения не сохранены");
  }
}

// A busy store is told once, at level 2, however many polls find it still busy.
TEST_F(AccountsTest, ABusyStoreIsLoggedOnceAsAWarning) {
  with_accounts();
  auto lock = platform::FileLock::try_acquire(store_dir() / std::string(accounts::kLockFileName));
  ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);
  auto launcher = build();
  const std::string busy = "Аккаунты не прочитаны: Аккаунты заняты другим процессом";
  time_->advance(kUnreadStorePoll * 4);
  launcher->set_page(LauncherPage::Accounts);
  EXPECT_EQ(launcher->ui.accounts_notice, busy);
  EXPECT_EQ(logged(*launcher, busy), std::vector<int>{2});
}

// Whichever server is selected and whichever default the store holds (Play stores the
// selected server as the default, and the page never shows servers "1" and "26"), a new
// account saved from the editor, its server chosen in the picker or not, is shown on the
// page in the list it was saved to, and can be edited and deleted there.
TEST_F(AccountsTest, ANewAccountFromTheEditorIsAlwaysOneThePageShows) {
  const std::string defaults[] = {"1", "2", "26"};
  for (std::size_t selected = 0; selected < 3; ++selected) {
    for (const std::string& default_server : defaults) {
      for (const bool picked : {false, true}) {
        SCOPED_TRACE(fmt::format("server {}, default {}, {}", selected, default_server, picked ? "picked" : "as opened"));
        std::filesystem::remove_all(store_dir());
        ASSERT_TRUE(accounts::set_default_server(store_dir(), default_server));
        auto launcher = build();
        launcher->server = selected;
        launcher->set_page(LauncherPage::Accounts);
        launcher->open_new_account_editor();
        if (picked) launcher->ui.form_server = 0;  // the picker's one row
        launcher->login_input->set_value("Newbie");
        launcher->password_input->set_value("secret-3");
        launcher->save_account_from_editor();
        ASSERT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
        ASSERT_EQ(launcher->accounts.accounts.size(), 1u);
        const accounts::StoredAccount saved = launcher->accounts.accounts[0];
        // The page shows every account but those of servers "1" and "26".
        EXPECT_NE(saved.server, "1");
        EXPECT_NE(saved.server, "26");
        const auto view = accounts::account_list_view(launcher->accounts, launcher->current_list, "");
        ASSERT_EQ(view.rows.size(), 1u);
        EXPECT_EQ(view.rows[0].account->id, saved.id);

        launcher->open_account_editor(saved.id);
        launcher->password_input->set_value("secret-4");
        launcher->save_account_from_editor();
        EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
        EXPECT_EQ(launcher->accounts.accounts.at(0).password, "secret-4");
        EXPECT_EQ(launcher->accounts.accounts.at(0).server, saved.server);
        launcher->delete_account(saved.id);
        EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт newbie удалён");
        EXPECT_TRUE(launcher->accounts.accounts.empty());
      }
    }
  }
}

// The store's work runs off the interface thread one piece at a time, in the order the player
// asked: later changes wait behind the first, the star of an account whose change is on its
// way takes no click (the flag it would set is not known yet), and each change lands with its
// own words, in turn.
TEST_F(AccountsTest, StoreChangesRunOneAtATimeInTheOrderAsked) {
  auto worker = std::make_shared<FakeExecutor>();
  store_worker_ = worker;
  auto launcher = with_accounts();
  launcher->toggle_favorite(mage_);
  launcher->toggle_favorite(mage_);
  launcher->delete_account(hero_);
  launcher->ui.create_list_open = true;
  launcher->list_name_input->set_value("Твинки");
  launcher->create_list();
  EXPECT_EQ(worker->queued(), 1u);
  EXPECT_TRUE(launcher->store_change_pending_of("favorite", mage_));
  EXPECT_TRUE(launcher->store_change_pending_of("delete", hero_));
  EXPECT_TRUE(launcher->store_change_pending_of("list"));
  EXPECT_EQ(launcher->accounts.accounts.size(), 2u);
  EXPECT_FALSE(launcher->accounts.accounts[1].favorite);

  struct Landed {
    std::string notice;
    std::vector<std::string> logins;
    std::size_t lists;
  };
  const Landed steps[] = {
      {"Аккаунт добавлен в избранное", {"mage", "hero"}, 1},
      {"Аккаунт hero удалён", {"mage"}, 1},
      {"Вкладка Твинки", {"mage"}, 2},
  };
  for (const Landed& step : steps) {
    SCOPED_TRACE(step.notice);
    ASSERT_EQ(worker->queued(), 1u);
    worker->run_one();
    EXPECT_EQ(launcher->ui.accounts_notice, step.notice);
    std::vector<std::string> logins;
    for (const auto& account : launcher->accounts.accounts) logins.push_back(account.login);
    EXPECT_EQ(logins, step.logins);
    EXPECT_EQ(launcher->accounts.tabs.size(), step.lists);
  }
  EXPECT_EQ(worker->queued(), 0u);
  EXPECT_FALSE(launcher->store_change_pending());
  EXPECT_TRUE(launcher->accounts.accounts[0].favorite);
  EXPECT_FALSE(launcher->ui.create_list_open);
  const accounts::AccountsStore on_disk = *accounts::load_accounts_store(store_dir());
  EXPECT_EQ(on_disk.accounts, launcher->accounts.accounts);
  EXPECT_EQ(on_disk.tabs, launcher->accounts.tabs);
}

// A store another process holds: a change tries the lock briefly, says the store is busy and
// waits again, first in line, with the store's own wait; it lands once the lock is free. A
// holder that outlasts that wait too ends the change in words, after one wait of the store's.
TEST_F(AccountsTest, AChangeOnAHeldStoreSaysSoAndLandsOnceFree) {
  auto worker = std::make_shared<FakeExecutor>();
  store_worker_ = worker;
  auto launcher = with_accounts();
  const std::filesystem::path lock_path = store_dir() / std::string(accounts::kLockFileName);
  auto lock = platform::FileLock::try_acquire(lock_path);
  ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);
  launcher->toggle_favorite(mage_);
  launcher->delete_account(hero_);
  auto started = std::chrono::steady_clock::now();
  worker->run_one();
  // The brief try (200 ms), not the store's 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунты заняты другим процессом");
  EXPECT_TRUE(launcher->store_change_pending_of("favorite", mage_));
  EXPECT_EQ(launcher->accounts.accounts.size(), 2u);
  lock->second = platform::FileLock();
  worker->run_one();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт добавлен в избранное");
  worker->run_one();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт hero удалён");
  EXPECT_EQ(worker->queued(), 0u);

  lock = platform::FileLock::try_acquire(lock_path);
  ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);
  launcher->toggle_favorite(mage_);
  started = std::chrono::steady_clock::now();
  worker->run_one();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунты заняты другим процессом");
  worker->run_one();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(launcher->ui.accounts_notice, "Звезда для «mage» не сохранена: аккаунты заняты другим процессом");
  // One wait of the store's (10 s) after the brief try, never two.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(10) + std::chrono::milliseconds(200) + mirval::test::kLoadAllowance);
  EXPECT_EQ(worker->queued(), 0u);
  EXPECT_FALSE(launcher->store_change_pending());
  EXPECT_TRUE(launcher->accounts.accounts[0].favorite);
}

// Every notice of the store a change meets reaches the operation log whole, at the level of
// its kind (a busy store or a read-only folder 2, damage 3), once for each event the player
// meets: the wait of a change on a store another process holds (told once, however the wait
// ends), the refusal of a change (once, whichever change it was), the damage its load found.
// Held by a stopped second process; nothing else of the store is logged above information.
TEST_F(AccountsTest, EveryStoreNoticeOfAChangeIsLoggedWholeOnceAtTheLevelOfItsKind) {
  const std::string busy = "Аккаунты заняты другим процессом";
  const std::string read_only = "Папка аккаунтов доступна только для чтения: изменения не сохранены";
  using Logged = std::pair<int, std::string>;  // a level and the line's text
  struct Row {
    const char* name;
    std::function<void(Launcher&, FakeExecutor&)> act;
    std::vector<Logged> logged;
  };
  mirval::test::ImmutableLifted lifted;
  const auto lock = [&] { return store_dir() / std::string(accounts::kLockFileName); };
  const auto make_read_only = [&] { ASSERT_TRUE(mirval::test::set_immutable(store_dir(), true)); };
  // A star while a stopped process holds the store, the holder killed after the brief try
  // (`freed`) or never: the change lands, or ends in words after the store's wait.
  const auto star_on_held_store = [&](bool freed) {
    return [&, freed](Launcher& l, FakeExecutor& worker) {
      mirval::test::StoppedHolder holder(lock());
      ASSERT_TRUE(holder.stopped());
      l.toggle_favorite(mage_);
      worker.run_one();
      EXPECT_EQ(l.ui.accounts_notice, busy);
      if (freed) holder.end();
      worker.run_one();
      EXPECT_EQ(l.ui.accounts_notice,
                freed ? "Аккаунт добавлен в избранное" : "Звезда для «mage» не сохранена: аккаунты заняты другим процессом");
    };
  };
  const Row rows[] = {
      {"busy, then freed", star_on_held_store(true), {{2, busy}}},
      {"busy past the wait",
       star_on_held_store(false),
       {{2, busy}, {2, "Звезда для «mage» не сохранена: аккаунты заняты другим процессом"}}},
      {"read-only, a save from the editor",
       [&](Launcher& l, FakeExecutor& worker) {
         make_read_only();
         l.open_new_account_editor();
         l.login_input->set_value("newbie");
         l.password_input->set_value("secret-3");
         l.save_account_from_editor();
         worker.run_all();
         EXPECT_EQ(l.ui.editor_error, "Ошибка аккаунта: " + read_only);
       },
       {{2, "Ошибка аккаунта: " + read_only}}},
      {"read-only, a star",
       [&](Launcher& l, FakeExecutor& worker) {
         make_read_only();
         l.toggle_favorite(mage_);
         worker.run_all();
       },
       {{2, "Ошибка аккаунта: " + read_only}}},
      {"read-only, a binding removed",
       [&](Launcher& l, FakeExecutor& worker) {
         make_read_only();
         l.remove_key_binding(hero_);
         worker.run_all();
         EXPECT_EQ(l.ui.accounts_notice, "Изменения не сохранены: " + read_only);
       },
       {{2, "Изменения не сохранены: " + read_only}}},
      {"read-only, the selected server stored as the default",
       [&](Launcher& l, FakeExecutor& worker) {
         make_read_only();
         l.server = 1;
         l.switch_server(0);
         worker.run_all();
       },
       {{2, "Сервер аккаунтов не сохранён: " + read_only}}},
      {"damage met by a change's load",
       [&](Launcher& l, FakeExecutor& worker) {
         mirval::test::drop_password(store_dir(), hero_);
         l.toggle_favorite(mage_);
         worker.run_all();
         // Told once: the next change meets none.
         l.toggle_favorite(mage_);
         worker.run_all();
       },
       {{3, "Пароли аккаунтов не прочитаны, введите их заново: Нет пароля для hero"}}},
      {"damage met by the load of the default server a server switch stores",
       [&](Launcher& l, FakeExecutor& worker) {
         mirval::test::drop_password(store_dir(), hero_);
         l.server = 1;
         l.switch_server(0);
         worker.run_all();
       },
       {{3, "Пароли аккаунтов не прочитаны, введите их заново: Нет пароля для hero"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)mirval::test::set_immutable(store_dir(), false);
    std::filesystem::remove_all(store_dir());
    auto worker = std::make_shared<FakeExecutor>();
    store_worker_ = worker;
    auto launcher = with_accounts();
    lifted.folder = store_dir();
    const std::size_t before = launcher->operation_log.size();
    row.act(*launcher, *worker);
    if (HasFatalFailure()) return;
    EXPECT_EQ(worker->queued(), 0u);
    std::vector<Logged> logged;
    for (std::size_t i = before; i < launcher->operation_log.size(); ++i) {
      const LogEntry& entry = launcher->operation_log[i];
      if (entry.level > 0) logged.emplace_back(entry.level, entry.text.substr(11));
    }
    EXPECT_EQ(logged, row.logged);
  }
  (void)mirval::test::set_immutable(store_dir(), false);
}

// An end asked while a change waits says so on the pages' line and, asked by the player, shows
// the window; a change the store refuses meanwhile keeps the window (shown again) with its
// words on the status line and calls the end off, so that a later end waits for the changes
// then asked and ends once they have landed; a signal's end, bounded, shows nothing and ends
// whatever was refused, also where it comes while the player's end waits after a refusal. The
// store refuses here as a read-only folder does.
TEST_F(AccountsTest, AnEndThePlayerAskedForIsKeptByARefusalAndAskedAgainWaitsAnew) {
  const std::string refused = "Ошибка аккаунта: Папка аккаунтов доступна только для чтения: изменения не сохранены";
  struct Row {
    const char* name;
    bool signal;
    bool read_only;
    // The player's end first, the signal's once the first of two changes has been refused.
    bool signal_after_refusal = false;
  };
  const Row rows[] = {
      {"the player's end, the change landed", false, false},
      {"the player's end, the change refused", false, true},
      {"a signal's end, the change refused", true, true},
      {"a signal while the player's end waits after a refusal", true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(store_dir());
    mirval::test::ImmutableLifted lifted(store_dir());
    auto worker = std::make_shared<FakeExecutor>();
    store_worker_ = worker;
    auto launcher = with_accounts();
    if (row.read_only) {
      ASSERT_TRUE(mirval::test::set_immutable(store_dir(), true));
    }
    launcher->toggle_favorite(mage_);
    const int fronts = window_->brought_to_front;
    const int quits = window_->quits;
    if (row.signal_after_refusal) {
      launcher->toggle_favorite(hero_);
      launcher->request_exit();
      worker->run_one();
      EXPECT_EQ(window_->quits, quits);
      launcher->request_exit_within(std::chrono::seconds(1));
      worker->run_all();
      EXPECT_EQ(window_->quits - quits, 1) << "a signal's end was kept";
      continue;
    }
    if (row.signal) {
      launcher->request_exit_within(std::chrono::seconds(1));
    } else {
      launcher->request_exit();
    }
    EXPECT_TRUE(launcher->saving_before_exit());
    EXPECT_EQ(launcher->status_line(), "Сохраняем аккаунты…");
    EXPECT_EQ(window_->brought_to_front - fronts, row.signal ? 0 : 1);
    EXPECT_EQ(window_->quits, quits);
    worker->run_all();
    const bool kept = row.read_only && !row.signal;
    EXPECT_EQ(window_->quits - quits, kept ? 0 : 1);
    if (!kept) continue;
    EXPECT_FALSE(launcher->saving_before_exit());
    EXPECT_EQ(launcher->status_line(), refused);
    EXPECT_EQ(launcher->ui.accounts_notice, refused);
    EXPECT_EQ(window_->brought_to_front - fronts, 2);
    // Asked again with a change on its way: the end waits for it as any end does, and comes.
    ASSERT_TRUE(mirval::test::set_immutable(store_dir(), false));
    const auto mage_starred = [&](const accounts::AccountsStore& store) {
      return std::ranges::find(store.accounts, mage_, &accounts::StoredAccount::id)->favorite;
    };
    const bool starred = mage_starred(launcher->accounts);
    launcher->toggle_favorite(mage_);
    launcher->request_exit();
    EXPECT_EQ(window_->quits, quits);
    EXPECT_TRUE(launcher->saving_before_exit());
    worker->run_all();
    EXPECT_EQ(window_->quits - quits, 1);
    EXPECT_EQ(mage_starred(*accounts::load_accounts_store(store_dir())), !starred);
  }
}

}  // namespace
}  // namespace mirval::app::test
