// Keys typed into the accounts page through the window, right after the page was drawn
// again: they land in the input that has the focus, and no account hotkey starts.

#include "main_window_fixture.h"

#include "app/ui/views/accounts/account_field.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/prompts/modal.h"
#include "core/accounts/account_operations.h"
#include "core/common/data_folder.h"
#include "support/event_limit.h"

namespace mirval::app::test {
namespace {

// A key press and release as the platform hands them to the window, with no turn of the event
// loop before, between or after them: what a busy interface thread or a fast typist gives.
void send_now(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QString text;
  if (key >= Qt::Key_A && key <= Qt::Key_Z && !(modifiers & Qt::ControlModifier)) {
    text = QChar(QLatin1Char(static_cast<char>('a' + (key - Qt::Key_A))));
  }
  qt_handleKeyEvent(window, QEvent::KeyPress, key, modifiers, text);
  qt_handleKeyEvent(window, QEvent::KeyRelease, key, modifiers, text);
}

// A stored account bound to "z".
class BoundHeroTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (HasFatalFailure()) return;
    const std::filesystem::path folder = *accounts_store_dir();
    auto saved = accounts::save_account(folder, std::nullopt, accounts::AccountForm{"hero", "pw", "2", "", "main"});
    ASSERT_TRUE(saved) << saved.error();
    hero_ = saved->accounts.front().id;
    auto bound = accounts::bind_key_combo(folder, hero_, "z");
    ASSERT_TRUE(bound) << bound.error();
    launcher_->accounts = *bound;
  }
  void activate() {
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs));
    settle();
  }
  // Whether the account bound to "z" was started (no client folder: the page or the status
  // line says so).
  bool hero_started() const {
    return launcher_->ui.accounts_notice == "Сначала выберите папку игры" ||
           launcher_->status == "Сначала выберите папку игры";
  }

  std::string hero_;
};

// The window active on the home page: the accounts page has never been shown, so its view
// does not exist yet.
class ColdTypingTest : public BoundHeroTest {
 protected:
  void SetUp() override {
    BoundHeroTest::SetUp();
    if (HasFatalFailure()) return;
    activate();
    ASSERT_EQ(view_->page(LauncherPage::Accounts), nullptr);
  }
  std::string search_text() const {
    QLineEdit* edit = ui::line_edit_of(window_.get(), launcher_->search_input.get());
    return edit == nullptr ? "<none>" : edit->text().toStdString();
  }
};

// The first Ctrl+F of a run builds the accounts page: the search takes the focus once it
// exists, and the letters typed next land there, also when they follow with no pause.
TEST_F(ColdTypingTest, FirstCtrlFFocusesTheSearchItBuilds) {
  QTest::keyClick(window_->windowHandle(), Qt::Key_F, Qt::ControlModifier);
  for (Qt::Key key : {Qt::Key_P, Qt::Key_L}) QTest::keyClick(window_->windowHandle(), key);
  settle();
  EXPECT_EQ(launcher_->ui.page, LauncherPage::Accounts);
  EXPECT_EQ(search_text(), "pl");
  EXPECT_EQ(launcher_->search_input->value(), "pl");
}

TEST_F(ColdTypingTest, TheBoundLetterRightAfterTheFirstCtrlFIsTyped) {
  send_now(window_->windowHandle(), Qt::Key_F, Qt::ControlModifier);
  send_now(window_->windowHandle(), Qt::Key_Z);
  send_now(window_->windowHandle(), Qt::Key_Z);
  settle();
  EXPECT_EQ(search_text(), "zz");
  EXPECT_FALSE(hero_started());
  EXPECT_FALSE(launcher_->game_start_pending);
}

class TypingTest : public BoundHeroTest {
 protected:
  // The window on the accounts page, active.
  void SetUp() override {
    BoundHeroTest::SetUp();
    if (HasFatalFailure()) return;
    click("rail-accounts");
    activate();
  }

  QLineEdit* edit_of(const std::shared_ptr<TextInput>& input) const {
    return ui::line_edit_of(window_.get(), input.get());
  }
  // A key as the platform delivers it: to the window, which hands it to whatever has the
  // focus at that moment, with no queued event run before.
  void type(Qt::Key key) { QTest::keyClick(window_->windowHandle(), key); }
  // Back to the page alone, nothing focused, the inputs empty.
  void reset() {
    launcher_->services().window->focus(nullptr);
    for (const auto& input : {launcher_->search_input, launcher_->login_input, launcher_->password_input,
                              launcher_->comment_input, launcher_->list_name_input}) {
      input->clear();
    }
    launcher_->ui.close_editor();
    launcher_->ui.close_all_overlays();
    launcher_->ui.accounts_notice.reset();
    refresh();
    ASSERT_EQ(launcher_->ui.page, LauncherPage::Accounts);
  }
};

// Each input of the page holds the focus, one key goes in, the page is drawn again and the
// next key follows at once: both keys are in the input, the focus is still there after the
// render (before the event loop runs), and the account bound to "z" did not start.
TEST_F(TypingTest, AKeyRightAfterARenderLandsInTheFocusedInput) {
  struct Case {
    const char* name;
    std::function<void()> open;
    std::shared_ptr<TextInput> input;
  };
  const Case cases[] = {
      {"search", [this] { edit_of(launcher_->search_input)->setFocus(); }, launcher_->search_input},
      {"login", [this] { click("new-account"); }, launcher_->login_input},
      {"comment",
       [this] {
         click("new-account");
         edit_of(launcher_->comment_input)->setFocus();
       },
       launcher_->comment_input},
      {"list name", [this] { click("add-list"); }, launcher_->list_name_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    settle();
    QLineEdit* edit = edit_of(c.input);
    ASSERT_NE(edit, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), edit);
    type(Qt::Key_A);
    for (int round = 0; round < 3; ++round) {
      view_->render(*launcher_);
      EXPECT_EQ(QApplication::focusWidget(), edit_of(c.input)) << "round " << round;
      type(Qt::Key_Z);
    }
    settle();
    EXPECT_EQ(edit_of(c.input)->text().toStdString(), "azzz");
    EXPECT_EQ(c.input->value(), "azzz");
    EXPECT_FALSE(hero_started());
    EXPECT_FALSE(launcher_->game_start_pending);
    reset();
  }
  // With the focus nowhere, the same key starts the bound account: the binding is live.
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  type(Qt::Key_Z);
  settle();
  EXPECT_TRUE(hero_started());
}

// With the search focused and holding a text, each dialog takes the focus into its field:
// the keys typed next land there and the search keeps its text.
TEST_F(TypingTest, ADialogTakesTheFocusFromTheSearch) {
  struct Case {
    const char* name;
    std::function<void()> open;
    std::shared_ptr<TextInput> input;
    std::string before;  // what the dialog's field holds when it opens
  };
  const Case cases[] = {
      {"new account", [this] { click("new-account"); }, launcher_->login_input, ""},
      {"new list", [this] { click("add-list"); }, launcher_->list_name_input, ""},
      // A stored account's editor opens on its password.
      {"edit", [this] { click("edit"); }, launcher_->password_input, "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QLineEdit* search = edit_of(launcher_->search_input);
    search->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), search);
    for (Qt::Key key : {Qt::Key_H, Qt::Key_E}) type(key);
    settle();
    ASSERT_EQ(launcher_->search_input->value(), "he");
    c.open();
    QLineEdit* edit = edit_of(c.input);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), edit);
    edit->end(false);
    for (Qt::Key key : {Qt::Key_X, Qt::Key_Y}) type(key);
    settle();
    EXPECT_EQ(c.input->value(), c.before + "xy");
    EXPECT_EQ(edit_of(c.input)->text().toStdString(), c.before + "xy");
    EXPECT_EQ(launcher_->search_input->value(), "he");
    EXPECT_EQ(edit_of(launcher_->search_input)->text(), QStringLiteral("he"));
    EXPECT_FALSE(hero_started());
    reset();
  }
}

// A click that opens a dialog, then keys at once, before the dialog was drawn: they land in
// the dialog's first field, none in the search or a hotkey.
TEST_F(TypingTest, KeysRightBehindTheClickThatOpensADialogLandInIt) {
  struct Case {
    const char* button;
    std::shared_ptr<TextInput> input;
  };
  const Case cases[] = {{"new-account", launcher_->login_input}, {"add-list", launcher_->list_name_input}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    edit_of(launcher_->search_input)->setFocus();
    type(Qt::Key_H);
    settle();
    auto* button = find<QAbstractButton>(QString::fromLatin1(c.button));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    send_now(window_->windowHandle(), Qt::Key_Z);
    send_now(window_->windowHandle(), Qt::Key_X);
    settle();
    EXPECT_EQ(c.input->value(), "zx");
    EXPECT_EQ(edit_of(c.input)->text().toStdString(), "zx");
    EXPECT_EQ(launcher_->search_input->value(), "h");
    EXPECT_FALSE(hero_started());
    reset();
  }
}

// While a dialog is open, Tab and Shift+Tab go round its card: the focus never reaches the
// search behind the backdrop, whose text stays as it was, and no key is lost to a hidden part.
TEST_F(TypingTest, TabStaysInsideTheOpenDialog) {
  auto saved = accounts::add_tab(*accounts_store_dir(), "alts");
  ASSERT_TRUE(saved) << saved.error();
  launcher_->accounts = *saved;
  const std::string alts = saved->tabs.back().id;
  refresh();
  auto named = [&](const char* name, const std::string& key) {
    return dynamic_cast<QAbstractButton*>(ui::accounts_view::find_named(window_.get(), QString::fromLatin1(name), key));
  };
  auto press = [&](QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  };
  struct Case {
    const char* name;
    std::function<void()> open;
    bool has_inputs;
  };
  const Case cases[] = {
      {"new account", [&] { click("new-account"); }, true},
      {"edit", [&] { press(named("edit", hero_)); }, true},
      {"new list", [&] { click("add-list"); }, true},
      {"delete account",
       [&] {
         press(named("more", hero_));
         press(named("delete", hero_));
       },
       false},
      {"delete list", [&] { press(named("remove-tab", alts)); }, false},
      {"default server", [&] { click("default-account-server"); }, false},
      {"help", [&] { click("accounts-info"); }, false},
  };
  for (const Case& c : cases) {
    for (const bool backwards : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (backwards ? ", Shift+Tab" : ", Tab"));
      QLineEdit* search = edit_of(launcher_->search_input);
      search->setFocus();
      for (Qt::Key key : {Qt::Key_H, Qt::Key_E}) type(key);  // the row stays found
      settle();
      c.open();
      for (int step = 0; step < 5; ++step) {
        if (backwards) {
          QTest::keyClick(window_->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        } else {
          QTest::keyClick(window_->windowHandle(), Qt::Key_Tab);
        }
        settle();
        const ui::ModalBackdrop* top = ui::topmost_backdrop(window_.get());
        ASSERT_NE(top, nullptr) << "step " << step;
        QWidget* focused = QApplication::focusWidget();
        if (c.has_inputs) {
          ASSERT_NE(focused, nullptr) << "step " << step;
          EXPECT_NE(qobject_cast<QLineEdit*>(focused), nullptr) << "step " << step;
        }
        EXPECT_TRUE(focused == nullptr || top->isAncestorOf(focused)) << "step " << step;
      }
      type(Qt::Key_Q);
      settle();
      EXPECT_EQ(launcher_->search_input->value(), "he");
      EXPECT_EQ(edit_of(launcher_->search_input)->text().toStdString(), "he");
      reset();
    }
  }
}

}  // namespace
}  // namespace mirval::app::test
