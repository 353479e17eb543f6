// What the main window tells the player of the account store it read at start: the home
// status line, the operation log and the accounts page, over real account folders.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <cctype>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/translation.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "main_window_fixture.h"
#include "support/dropped_password.h"
#include "support/immutable_folder.h"
#include "support/temp_dir.h"

namespace mirval::app::test {
namespace {

namespace fs = std::filesystem;

// The main window over an accounts folder that holds two accounts, "hero" and "mage", on
// server "2", changed by `prepare` before the launcher reads it.
class StoreWindowTest : public MainWindowTest {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data_.path() / "config").c_str(), 1);
    auto store = accounts_store_dir();
    ASSERT_TRUE(store) << store.error();
    store_ = *store;
    for (const char* login : {"hero", "mage"}) {
      auto saved = accounts::save_account(store_, std::nullopt, accounts::AccountForm{login, "pw", "2", "", "main"});
      ASSERT_TRUE(saved) << saved.error();
      ids_[login] = std::ranges::find(saved->accounts, std::string(login), &accounts::StoredAccount::login)->id;
    }
    prepare();
    if (HasFatalFailure()) return;
    MainWindowTest::SetUp();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    (void)mirval::test::set_immutable(store_, false);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  virtual void prepare() {}

  QWidget* keyed(const char* name, const std::string& key) const {
    return ui::accounts_view::find_named(window_.get(), QString::fromLatin1(name), key);
  }
  // A click, or (for the controls that act on the press) a press and release.
  void click_keyed(const char* name, const std::string& key, bool as_press = false) {
    settle();
    QWidget* widget = keyed(name, key);
    ASSERT_NE(widget, nullptr) << name << " " << key;
    ASSERT_TRUE(widget->isVisible()) << name << " " << key;
    if (as_press) {
      QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
      QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    } else {
      QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    }
    settle();
  }
  // The log tab's rows as the player reads them.
  std::vector<std::string> log_rows() {
    click("rail-settings");
    click("settings-tab-log");
    std::vector<std::string> rows;
    for (QLabel* row : window_->findChildren<QLabel*>(QStringLiteral("log-entry"))) {
      if (row->isVisible()) rows.push_back(row->text().toStdString());
    }
    return rows;
  }

  fs::path store_;
  std::map<std::string, std::string> ids_;
};

struct NoticeRow {
  const char* name;
  std::function<void(const fs::path& store, const std::map<std::string, std::string>& ids)> prepare;
  std::optional<std::string> told;  // the notice, or how it begins; none: nothing is told of the store
  int level = 0;
  bool whole_on_status_line = false;
  std::vector<std::string> shown;  // the logins the accounts page shows
};

void lock_store_folder(const fs::path& store) { ASSERT_TRUE(mirval::test::set_immutable(store, true)); }

void drop_hero_password(const fs::path& store, const std::map<std::string, std::string>& ids) {
  mirval::test::drop_password(store, ids.at("hero"));
}

const NoticeRow kNoticeRows[] = {
    {"read-only folder", [](const fs::path& store, const auto&) { lock_store_folder(store); },
     "Аккаунты только для чтения: изменения не сохраняются", 2, true, {"hero", "mage"}},
    {"read-only folder, a password missing",
     [](const fs::path& store, const auto& ids) {
       drop_hero_password(store, ids);
       lock_store_folder(store);
     },
     "Повреждение аккаунтов не исправлено: папка только для чтения, изменения не сохраняются: Нет пароля для hero",
     3, false, {"hero", "mage"}},
    {"empty report file",
     [](const fs::path& store, const auto&) { mirval::test::write_file(store / "accounts.report.txt", ""); },
     std::nullopt, 0, false, {"hero", "mage"}},
    {"foreign report file",
     [](const fs::path& store, const auto&) {
       mirval::test::write_file(store / "accounts.report.txt", "Ваш аккаунт заблокирован, напишите в поддержку");
     },
     std::nullopt, 0, false, {"hero", "mage"}},
    // Longer than the status line: cut there, whole in the log.
    {"damaged list",
     [](const fs::path& store, const auto&) { mirval::test::write_file(store / "accounts.json", "{\"version\":1,"); },
     "Аккаунты не прочитаны: Повреждён список аккаунтов, требуется диагностика: ", 3, false, {}},
};

class StoreNoticeWindowTest : public StoreWindowTest, public ::testing::WithParamInterface<NoticeRow> {
 protected:
  void prepare() override { GetParam().prepare(store_, ids_); }
};

TEST_P(StoreNoticeWindowTest, TheNoticeIsReadWholeAndTheAccountsStayOnThePage) {
  const NoticeRow& row = GetParam();
  auto* status = find<ui::TextLine>(QStringLiteral("client-status"));
  ASSERT_NE(status, nullptr);
  const std::string shown_status = status->text().toStdString();
  std::optional<std::string> told;
  if (row.told) {
    // A damaged list's notice carries the JSON reader's words after the store's own.
    EXPECT_TRUE(shown_status.starts_with(*row.told)) << shown_status;
    told = shown_status;
    EXPECT_EQ(shown_status.find("введите"), std::string::npos) << "no password is asked for where none can be kept";
  } else {
    EXPECT_EQ(shown_status, "Выберите папку игры");
  }
  // A notice within the 480 px line is never cut there, in either language.
  if (row.whole_on_status_line) {
    EXPECT_EQ(status->shown_text(), status->text());
    launcher_->set_language(Language::English);
    refresh();
    auto* english = find<ui::TextLine>(QStringLiteral("client-status"));
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->text().toStdString(), translate_log_line(Language::English, *told));
    EXPECT_EQ(english->shown_text(), english->text());
    launcher_->set_language(Language::Russian);
    refresh();
  } else if (told) {
    EXPECT_TRUE(status->shown_text().endsWith(QChar(0x2026))) << "the row's notice is longer than the line";
  }

  // The operation log holds the notice whole, once, at its kind's level.
  std::vector<std::string> told_rows;
  for (const std::string& text : log_rows()) {
    if (told && text.size() > 11 && text.substr(11) == *told) told_rows.push_back(text);
    if (!told) {
      EXPECT_EQ(text.find("ккаунт"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(told_rows.size(), told ? 1u : 0u);
  if (told) {
    int level = -1;
    for (const LogEntry& entry : launcher_->operation_log) {
      if (entry.text.substr(11) == *told) level = entry.level;
    }
    EXPECT_EQ(level, row.level);
  }

  // The page shows the accounts read.
  click("rail-accounts");
  for (const char* login : {"hero", "mage"}) {
    const bool expected = std::ranges::find(row.shown, login) != row.shown.end();
    QWidget* edit = keyed("edit", ids_.at(login));
    EXPECT_EQ(edit != nullptr && edit->isVisible(), expected) << login;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreNoticeWindowTest, ::testing::ValuesIn(kNoticeRows),
                         [](const ::testing::TestParamInfo<NoticeRow>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// Server "1" selected and Play made (the store's default server is then "1", the settings'
// server too): a new account saved from the window is shown on the page, and is edited and
// deleted there.
class PlayedOnServerOneTest : public StoreWindowTest {
 protected:
  void prepare() override {
    fs::remove_all(store_);
    ASSERT_TRUE(accounts::set_default_server(store_, "1"));
    mirval::test::write_file(store_.parent_path() / "settings.json",
                             R"({"version":1,"client":"","server":"1","online":true,"manifest":"","overlay":""})");
  }
};

TEST_F(PlayedOnServerOneTest, ANewAccountIsShownEditedAndDeletedOnThePage) {
  ASSERT_EQ(launcher_->server, 1u);
  ASSERT_EQ(launcher_->accounts.default_server, "1");
  click("rail-accounts");
  click("new-account");
  launcher_->login_input->set_value("Newbie");
  launcher_->password_input->set_value("pw-1");
  click("remember");
  ASSERT_EQ(launcher_->ui.accounts_notice, "Аккаунт сохранён");
  ASSERT_EQ(launcher_->accounts.accounts.size(), 1u);
  const std::string id = launcher_->accounts.accounts[0].id;
  EXPECT_NE(keyed("edit", id), nullptr) << "the saved account has no row";

  click_keyed("edit", id);
  launcher_->password_input->set_value("pw-2");
  click("remember");
  EXPECT_EQ(launcher_->ui.accounts_notice, "Аккаунт сохранён");
  auto on_disk = accounts::load_accounts_store(store_);
  ASSERT_TRUE(on_disk) << on_disk.error();
  ASSERT_EQ(on_disk->accounts.size(), 1u);
  EXPECT_EQ(on_disk->accounts[0].password, "pw-2");

  click_keyed("more", id, true);
  click_keyed("delete", id);
  click("delete-account-confirm");
  EXPECT_EQ(launcher_->ui.accounts_notice, "Аккаунт newbie удалён");
  on_disk = accounts::load_accounts_store(store_);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_TRUE(on_disk->accounts.empty());
  EXPECT_EQ(keyed("edit", id), nullptr);
}

}  // namespace
}  // namespace mirval::app::test
