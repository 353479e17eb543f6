// What lies over the pages in the real main window: the accounts page's dialogs exist only
// while that page is shown, whatever switches the page, and the window's own prompts lie over
// them; a render never pulls a widget from under Qt while it shows or lays out the window.

#include "main_window_fixture.h"

#include <QPointer>

#include "app/tray/qt_tray.h"
#include "app/tray/tray_pump.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "support/event_limit.h"

namespace mirval::app::test {
namespace {

class OverlaysTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    auto folder = accounts_store_dir();
    ASSERT_TRUE(folder) << folder.error();
    folder_ = *folder;
    auto saved = accounts::save_account(folder_, std::nullopt, accounts::AccountForm{"hero", "pw", "2", "", "main"});
    ASSERT_TRUE(saved) << saved.error();
    launcher_->accounts = *saved;
    hero_ = saved->accounts.front().id;
    click("rail-accounts");
  }

  QAbstractButton* named(const char* name) const {
    return dynamic_cast<QAbstractButton*>(ui::accounts_view::find_named(window_.get(), QString::fromLatin1(name), hero_));
  }
  void press(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }
  // The popup's row for a page, as the tray pump runs it once the popup has closed.
  void tray_row(LauncherPage page) {
    QtTrayWindow tray_window(window_.get(), nullptr);
    run_tray_action(TrayAction{TrayAction::ShowPage{page}}, tray_window, launcher_);
    settle();
  }
  // The widget the pointer reaches at a point of the window, and whether it lies in `id`.
  bool reaches(QPoint in_window, const char* id) const {
    QWidget* hit = QApplication::widgetAt(window_->mapToGlobal(in_window));
    for (QWidget* w = hit; w != nullptr; w = w->parentWidget()) {
      if (w->objectName() == QLatin1String(id)) return true;
    }
    return false;
  }
  std::vector<std::string> logins_on_disk() const {
    auto store = accounts::load_accounts_store(folder_);
    EXPECT_TRUE(store) << store.error();
    std::vector<std::string> logins;
    for (const auto& account : store.value_or(accounts::AccountsStore{}).accounts) logins.push_back(account.login);
    return logins;
  }

  std::filesystem::path folder_;
  std::string hero_;
};

TEST_F(OverlaysTest, AccountDialogsGoWithTheirPageAndTheirButtonsWithThem) {
  struct Case {
    const char* name;
    const char* dialog;  // the overlay's element
    const char* button;  // a button of it that acts on the store
    LauncherPage to;
  };
  const Case cases[] = {
      {"editor, to Settings", "account-editor", "remember", LauncherPage::Settings},
      {"editor, to Game updates", "account-editor", "remember", LauncherPage::GameUpdates},
      {"delete prompt, to Settings", "account-prompt", "delete-account-confirm", LauncherPage::Settings},
      {"account menu, to Home", "account-menu", "delete", LauncherPage::Home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (launcher_->ui.page != LauncherPage::Accounts) click("rail-accounts");
    const std::string_view dialog_id = c.dialog;
    if (dialog_id == "account-editor") {
      press(named("edit"));
      launcher_->login_input->set_value("hero2");
    } else {
      press(named("more"));
      if (dialog_id == "account-prompt") press(named("delete"));
    }
    QPointer<QWidget> dialog = find(QString::fromLatin1(c.dialog));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    QPointer<QAbstractButton> act = find<QAbstractButton>(QString::fromLatin1(c.button));
    if (act == nullptr) act = named(c.button);
    ASSERT_NE(act, nullptr);
    const QPoint act_at = in_window(act).center();

    tray_row(c.to);
    EXPECT_EQ(launcher_->ui.page, c.to);
    EXPECT_TRUE(dialog == nullptr || !dialog->isVisible());
    EXPECT_TRUE(act == nullptr || !act->isVisible());
    EXPECT_FALSE(reaches(act_at, c.dialog));
    EXPECT_FALSE(reaches(window_->rect().center(), c.dialog));
    // The player's next press of the button, were it still there, would change the store.
    if (act != nullptr && act->isVisible()) press(act);
    EXPECT_EQ(logins_on_disk(), std::vector<std::string>{"hero"});
  }
}

TEST_F(OverlaysTest, TheWindowPromptsLieOverTheAccountDialogs) {
  press(named("edit"));
  ASSERT_NE(find("account-editor"), nullptr);
  const QPoint centre = window_->rect().center();
  ASSERT_TRUE(reaches(centre, "account-editor"));

  launcher_->update_prompt_open = true;
  refresh();
  EXPECT_TRUE(reaches(centre, "restart-prompt"));

  launcher_->pending_folder = client_.path();
  refresh();
  EXPECT_TRUE(reaches(centre, "folder-prompt"));

  // Another render of the page (the list menu opening in the editor) keeps the order.
  launcher_->ui.list_picker_open = true;
  refresh();
  EXPECT_TRUE(reaches(centre, "folder-prompt"));
  launcher_->pending_folder.reset();
  refresh();
  EXPECT_TRUE(reaches(centre, "restart-prompt"));
}

// Hidden to the tray with the editor open, the window changes size and is shown again: the
// render that the new width asks for comes after the show, and the editor fits the new width.
TEST_F(OverlaysTest, AWindowShownAgainAtAnotherSizeWithTheEditorOpenRendersAfterTheShow) {
  press(named("edit"));
  for (const QSize size : {QSize(900, 640), QSize(1050, 700), QSize(700, 500)}) {
    SCOPED_TRACE(size.width());
    window_->hide();
    window_->resize(size);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), mirval::test::kEventLimitMs));
    settle();
    QWidget* editor = find("account-editor");
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->width(), view_->width());
    EXPECT_TRUE(reaches(window_->rect().center(), "account-editor"));
  }
}

}  // namespace
}  // namespace mirval::app::test
