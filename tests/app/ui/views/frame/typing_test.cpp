// Keys typed into the accounts page through the window, right after the page was drawn
// again: they land in the input that has the focus, and no account hotkey starts.

#include "bound_hero_fixture.h"

#include <QScrollArea>

#include "app/ui/views/accounts/account_field.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/prompts/modal.h"
#include "core/accounts/account_operations.h"
#include "core/common/data_folder.h"
#include "support/event_limit.h"

namespace mirval::app::test {
namespace {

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
      {"search", [this] { click_into(edit_of(launcher_->search_input)); }, launcher_->search_input},
      {"login", [this] { click("new-account"); }, launcher_->login_input},
      {"comment",
       [this] {
         click("new-account");
         click_into(edit_of(launcher_->comment_input));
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
  // With no input focused, the same key starts the bound account: the binding is live.
  ASSERT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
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
    click_into(search);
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
    click_into(edit_of(launcher_->search_input));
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
      click_into(search);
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


// With 17 lists, "Новый список", a name and Enter as fast as the platform hands them over (no
// turn of the event loop in between, also none between the name's render and Enter): once
// drawn, the new list's tab lies inside the strip's view, underlined as the current list.
TEST_F(TypingTest, AListCreatedAtOnceHasItsTabScrolledIntoView) {
  accounts::AccountsStore store = launcher_->accounts;
  for (int i = 0; i < 16; ++i) {
    auto saved = accounts::add_tab(*accounts_store_dir(), "Список номер " + std::to_string(i));
    ASSERT_TRUE(saved) << saved.error();
    store = *saved;
  }
  launcher_->accounts = store;
  refresh();
  refresh();
  ASSERT_TRUE(launcher_->ui.tabs_overflow);
  auto* add_list = find<QAbstractButton>(QStringLiteral("add-list"));
  ASSERT_NE(add_list, nullptr);
  QTest::mouseClick(add_list, Qt::LeftButton);
  for (const Qt::Key key : {Qt::Key_F, Qt::Key_R, Qt::Key_E, Qt::Key_S, Qt::Key_H}) {
    send_now(window_->windowHandle(), key);
  }
  settle();
  // The last letter's render, and Enter right behind it, before the queued end of that
  // render (its tab strip measured and scrolled) has run.
  view_->render(*launcher_);
  send_now(window_->windowHandle(), Qt::Key_Return);
  settle();
  settle();
  ASSERT_EQ(launcher_->accounts.tabs.back().name, "fresh");
  const std::string created = launcher_->accounts.tabs.back().id;
  ASSERT_EQ(launcher_->current_list, created);
  auto* area = find<QScrollArea>(QStringLiteral("account-tabs-scroll"));
  ASSERT_NE(area, nullptr);
  auto shown_rect = [&](const std::string& id) {
    const QWidget* tab = ui::accounts_view::find_named(window_.get(), QStringLiteral("account-tab"), id);
    if (tab == nullptr) return QRect();
    // The button and, beside it, its "×".
    const QWidget* whole = tab->parentWidget();
    return QRect(whole->mapTo(area->viewport(), QPoint(0, 0)), whole->size());
  };
  EXPECT_TRUE(area->viewport()->rect().contains(shown_rect(created)))
      << "the new tab lies out of view: " << shown_rect(created).x() << " in " << area->viewport()->width();
  EXPECT_FALSE(area->viewport()->rect().intersects(shown_rect(std::string(accounts::kMainTabId))));
  // Underlined in the text colour along its bottom edge, as painted in the window.
  const QImage painted = window_->grab().toImage();
  auto underlined = [&](const std::string& id) {
    const QWidget* tab = ui::accounts_view::find_named(window_.get(), QStringLiteral("account-tab"), id);
    if (tab == nullptr) return false;
    const QPoint bottom = tab->mapTo(window_.get(), QPoint(tab->width() / 2, tab->height() - 1));
    return mirval::test::near(mirval::test::pixel(painted, bottom.x(), bottom.y()), QColor(0xFA, 0xFA, 0xFA), 8);
  };
  EXPECT_TRUE(underlined(created));
  const std::string before = launcher_->accounts.tabs[launcher_->accounts.tabs.size() - 2].id;
  EXPECT_FALSE(underlined(before));
}

}  // namespace
}  // namespace mirval::app::test
