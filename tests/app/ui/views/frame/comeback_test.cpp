// The player comes back to the window (another window had the keyboard, a restore from the
// tray or from minimised, a page or a dialog that went): the keys go where the player last
// put them. The account bound to "z" starts unless the player's own act put the keys into
// the search; no window event gives them to it.

#include "support/event_limit.h"
#include "bound_hero_fixture.h"

#include <functional>
#include <random>

#include "app/ui/views/prompts/modal.h"

namespace mirval::app::test {
namespace {

class ComebackTest : public BoundHeroTest {
 protected:
  void SetUp() override {
    BoundHeroTest::SetUp();
    if (HasFatalFailure()) return;
    other_ = std::make_unique<QWidget>();
    other_->setWindowTitle(QStringLiteral("another program"));
    other_->resize(200, 100);
    activate();
  }
  void TearDown() override {
    other_.reset();
    BoundHeroTest::TearDown();
  }

  QLineEdit* search() const { return ui::line_edit_of(window_.get(), launcher_->search_input.get()); }
  std::string search_text() const {
    QLineEdit* edit = search();
    return edit == nullptr ? "<none>" : edit->text().toStdString();
  }

  // Another window takes the keyboard, then the player comes back to this one.
  void away_and_back() {
    other_takes_the_keyboard();
    activate();
  }
  // While the window is away, another program has the keyboard.
  void other_takes_the_keyboard() {
    other_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(other_.get(), mirval::test::kEventLimitMs));
    other_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(other_.get(), mirval::test::kEventLimitMs));
    settle();
  }
  void hide_and_show() {
    window_->hide();
    settle();
    other_takes_the_keyboard();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), mirval::test::kEventLimitMs));
    activate();
  }
  void minimise_and_restore() {
    window_->showMinimized();
    settle();
    other_takes_the_keyboard();
    window_->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), mirval::test::kEventLimitMs));
    activate();
  }
  // The tray's page items switch pages as the model does, with no click in the window.
  void show_page(LauncherPage page) {
    launcher_->set_page(page);
    refresh();
  }
  void type(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window_->windowHandle(), key, modifiers);
    settle();
  }
  void click_search() {
    settle();
    ASSERT_NE(search(), nullptr);
    ASSERT_TRUE(search()->isVisible());
    QTest::mouseClick(search(), Qt::LeftButton, Qt::NoModifier, search()->rect().center());
    settle();
  }
  void open_dialog(bool editor) {
    click(editor ? "new-account" : "add-list");
    ASSERT_NE(ui::topmost_backdrop(window_.get()), nullptr);
  }
  enum class Close { Escape, Enter, Cross };
  void close_dialog(bool editor, Close how) {
    ++closed_;
    switch (how) {
      case Close::Escape: type(Qt::Key_Escape); break;
      case Close::Cross: click(editor ? "editor-close" : "account-prompt-close"); break;
      case Close::Enter: {
        // A new login and list name each time, typed where the dialog put the keys.
        const auto letter = [](int n) { return static_cast<Qt::Key>(Qt::Key_A + n % 20); };
        for (Qt::Key key : {Qt::Key_N, letter(closed_ / 20), letter(closed_)}) type(key);
        if (editor) {
          QLineEdit* password = ui::line_edit_of(window_.get(), launcher_->password_input.get());
          ASSERT_NE(password, nullptr);
          QTest::mouseClick(password, Qt::LeftButton, Qt::NoModifier, password->rect().center());
          for (Qt::Key key : {Qt::Key_P, Qt::Key_W}) type(key);
        }
        type(Qt::Key_Return);
        break;
      }
    }
    settle();
    ASSERT_EQ(ui::topmost_backdrop(window_.get()), nullptr) << "the dialog is still open";
  }

  // The bound letter after a render, as the platform hands it to the window: true when it
  // started the account, false when it was typed into the search (and nothing else).
  bool z_starts_hero() {
    launcher_->ui.accounts_notice.reset();
    launcher_->status.clear();
    const std::string before = search_text();
    view_->render(*launcher_);
    QTest::keyClick(window_->windowHandle(), Qt::Key_Z);
    settle();
    const std::string after = search_text();
    if (hero_started()) {
      EXPECT_EQ(after, before) << "the search took the letter too";
      return true;
    }
    EXPECT_EQ(after, before + "z") << "the letter went nowhere";
    return false;
  }
  // Back to the accounts page with an empty search and no input chosen.
  void reset() {
    launcher_->give_keys(nullptr);
    launcher_->search_input->clear();
    launcher_->ui.close_editor();
    launcher_->ui.close_all_overlays();
    show_page(LauncherPage::Accounts);
  }

  std::unique_ptr<QWidget> other_;
  int closed_ = 0;
};

// Each window event on the way back, from the accounts page as the tray shows it and after
// Home and the accounts page through the rail: the bound letter starts the account and the
// search stays empty.
TEST_F(ComebackTest, NoWindowEventGivesTheSearchTheKeys) {
  struct Road {
    std::string name;
    std::function<void()> go;
  };
  const Road roads[] = {
      {"another window, then back", [&] { away_and_back(); }},
      {"hidden to the tray and restored", [&] { hide_and_show(); }},
      {"minimised and restored", [&] { minimise_and_restore(); }},
      {"the search's page left through the rail",
       [&] {
         click_search();
         click("rail-home");
         click("rail-accounts");
         away_and_back();
       }},
      {"the search's page left through the tray",
       [&] {
         click_search();
         show_page(LauncherPage::Home);
         show_page(LauncherPage::Accounts);
         away_and_back();
       }},
  };
  std::vector<Road> all(std::begin(roads), std::end(roads));
  for (const bool editor : {true, false}) {
    for (const Close how : {Close::Escape, Close::Enter, Close::Cross}) {
      static constexpr const char* kHow[] = {"Escape", "Enter", "the cross"};
      const std::string name = std::string(editor ? "the new-account editor" : "the new-list dialog") + " closed by " +
                               kHow[static_cast<int>(how)];
      all.push_back({name, [this, editor, how] {
                       click_search();
                       open_dialog(editor);
                       close_dialog(editor, how);
                       minimise_and_restore();
                       away_and_back();
                     }});
    }
  }
  struct Start {
    const char* name;
    std::function<void()> go;
  };
  const Start starts[] = {
      {"on the accounts page", [&] { show_page(LauncherPage::Accounts); }},
      {"home, then the accounts page",
       [&] {
         click("rail-home");
         click("rail-accounts");
       }},
  };
  for (const Start& start : starts) {
    for (const Road& road : all) {
      SCOPED_TRACE(std::string(start.name) + ": " + road.name);
      reset();
      start.go();
      road.go();
      if (HasFatalFailure()) return;
      EXPECT_TRUE(z_starts_hero());
      EXPECT_EQ(launcher_->search_input->value(), "");
      EXPECT_EQ(launcher_->input_with_keys(), nullptr);
    }
  }
  // The fixture reaches the road: a search the player clicked into keeps the keys over the
  // same events.
  reset();
  click_search();
  away_and_back();
  minimise_and_restore();
  hide_and_show();
  EXPECT_FALSE(z_starts_hero());
  EXPECT_EQ(launcher_->search_input->value(), "z");
}

// Sequences of window events mixed with the player's own focusing acts: the letter goes into
// the search exactly when the player's last focusing act put the keys there (a click in it,
// Tab on its page), and starts the account otherwise.
TEST_F(ComebackTest, TheKeysGoWhereThePlayersLastActPutThem) {
  enum Step {
    Away, HideShow, Minimise, RedrawnAway, PageAway, DialogEscape, DialogEnter, DialogCross, ClickSearch, Tab, Count
  };
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 random(seed);
    reset();
    bool search_has_keys = false;  // the oracle
    std::string steps;
    for (int i = 0; i < 8; ++i) {
      const auto step = static_cast<Step>(std::uniform_int_distribution<int>(0, Count - 1)(random));
      steps += std::to_string(step) + " ";
      SCOPED_TRACE("seed " + std::to_string(seed) + ", steps " + steps);
      const bool editor = (random() & 1) != 0;
      switch (step) {
        case Away: away_and_back(); break;
        case HideShow: hide_and_show(); break;
        case Minimise: minimise_and_restore(); break;
        case RedrawnAway:
          // The page is drawn anew while another program has the keyboard (a feed update, say).
          other_takes_the_keyboard();
          refresh();
          activate();
          break;
        case PageAway:
          if ((random() & 1) != 0) {
            click("rail-home");
            click("rail-accounts");
          } else {
            show_page(LauncherPage::Home);
            show_page(LauncherPage::Accounts);
          }
          search_has_keys = false;
          break;
        case DialogEscape:
        case DialogEnter:
        case DialogCross:
          open_dialog(editor);
          close_dialog(editor, step == DialogEscape ? Close::Escape : step == DialogEnter ? Close::Enter : Close::Cross);
          search_has_keys = false;
          break;
        case ClickSearch:
          click_search();
          search_has_keys = true;
          break;
        case Tab:
          // The search is the one stop of the page: Tab puts the keys there.
          type(Qt::Key_Tab);
          search_has_keys = true;
          break;
        case Count: break;
      }
      if (HasFatalFailure()) return;
      if ((random() % 3) == 0) {
        EXPECT_EQ(z_starts_hero(), !search_has_keys);
        EXPECT_EQ(launcher_->input_with_keys(), search_has_keys ? launcher_->search_input.get() : nullptr);
        if (search_has_keys) {
          // Emptied by the player, who keeps the keys there.
          type(Qt::Key_Backspace);
        }
      }
    }
    away_and_back();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", steps " + steps + "and back");
    EXPECT_EQ(z_starts_hero(), !search_has_keys);
  }
}

}  // namespace
}  // namespace mirval::app::test
