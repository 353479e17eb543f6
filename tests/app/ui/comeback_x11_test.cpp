// The player comes back to the launcher's real window on an X server with a window manager:
// after another program's window took the keyboard and the window manager gives it back (a
// click, Alt+Tab, xdotool's windowactivate), after a restore from minimised, and when the
// launcher brings its window back itself (a second start, the tray's "open"). The bound
// letter, sent to whatever window the server gives the keyboard to, starts its account; the
// search stays empty unless the player clicked into it.

#include <QLineEdit>
#include <QTest>

#include "support/event_limit.h"
#include "app/ui/chrome.h"
#include "app/ui/x11_hero_fixture.h"

// The core event names clash with the toolkit's event types.
constexpr int kXKeyPress = KeyPress;
constexpr int kXKeyRelease = KeyRelease;
#undef KeyPress
#undef KeyRelease

namespace mirval::app::test {
namespace {

class ComebackX11Test : public X11HeroTest {
 protected:
  void SetUp() override {
    X11HeroTest::SetUp();
    if (HasFatalFailure()) return;
    click("rail-accounts");
  }
  void minimise_and_restore() {
    window_->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->isActiveWindow(); }, mirval::test::kEventLimitMs)) << "not minimised";
    settle();
    window_->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs)) << "not restored";
    settle();
  }
  // The bound letter as the server delivers it: to the window that has its keyboard.
  void press_z() {
    view_->render(*launcher_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    const unsigned keycode = XKeysymToKeycode(display_, XStringToKeysym("z"));
    for (int type : {kXKeyPress, kXKeyRelease}) {
      XEvent event{};
      event.xkey.type = type;
      event.xkey.display = display_;
      event.xkey.window = focus;
      event.xkey.root = DefaultRootWindow(display_);
      event.xkey.time = CurrentTime;
      event.xkey.same_screen = True;
      event.xkey.keycode = keycode;
      XSendEvent(display_, focus, True, type == kXKeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    XFlush(display_);
  }
  std::string search_text() const {
    QLineEdit* edit = ui::line_edit_of(window_.get(), launcher_->search_input.get());
    return edit == nullptr ? "<none>" : edit->text().toStdString();
  }
  // The letter started the account, or (false) was typed into the search.
  bool z_starts_hero() {
    launcher_->ui.accounts_notice.reset();
    launcher_->status.clear();
    const std::string before = search_text();
    press_z();
    const bool arrived = QTest::qWaitFor([&] { return hero_started() || search_text() != before; }, mirval::test::kEventLimitMs);
    settle();
    EXPECT_TRUE(arrived) << "the letter reached neither";
    if (hero_started()) {
      EXPECT_EQ(search_text(), before);
      return true;
    }
    EXPECT_EQ(search_text(), before + "z");
    return false;
  }
};

TEST_F(ComebackX11Test, BackAfterAnotherWindowTookTheKeyboard) {
  another_program_takes_the_keyboard();
  window_manager_activates();
  EXPECT_TRUE(z_starts_hero());
  // A dialog closed on the way makes no difference.
  click("new-account");
  QTest::keyClick(window_->windowHandle(), Qt::Key_Escape);
  settle();
  another_program_takes_the_keyboard();
  window_manager_activates();
  EXPECT_TRUE(z_starts_hero());
  EXPECT_EQ(launcher_->search_input->value(), "");
}

TEST_F(ComebackX11Test, BackFromMinimised) {
  minimise_and_restore();
  EXPECT_TRUE(z_starts_hero());
  // As the player met it: "+ Аккаунт", Escape, then minimised and restored.
  click("new-account");
  QTest::keyClick(window_->windowHandle(), Qt::Key_Escape);
  settle();
  minimise_and_restore();
  EXPECT_TRUE(z_starts_hero());
  EXPECT_EQ(launcher_->search_input->value(), "");
  // The player's own click in the search holds over the same roads.
  QLineEdit* search = ui::line_edit_of(window_.get(), launcher_->search_input.get());
  ASSERT_NE(search, nullptr);
  QTest::mouseClick(search, Qt::LeftButton, Qt::NoModifier, search->rect().center());
  settle();
  minimise_and_restore();
  another_program_takes_the_keyboard();
  window_manager_activates();
  EXPECT_FALSE(z_starts_hero());
  EXPECT_EQ(launcher_->search_input->value(), "z");
}

// The launcher's own call brings the window back with the keyboard, from behind another
// program's window, from minimised and from the tray: nothing else here asks for it (a
// window manager gives the keyboard to a window mapped again, not to one merely raised).
TEST_F(ComebackX11Test, BroughtBackByTheLauncherItHasTheKeyboard) {
  for (const std::string road : {"behind another window", "minimised", "hidden to the tray"}) {
    SCOPED_TRACE(road);
    another_program_takes_the_keyboard();
    if (road == "minimised") {
      window_->showMinimized();
      ASSERT_TRUE(QTest::qWaitFor([&] { return window_->isMinimized(); }, mirval::test::kEventLimitMs));
    } else if (road == "hidden to the tray") {
      window_->hide();
    }
    settle();
    ui::bring_window_to_front(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs))
        << "the window came back without the keyboard";
    settle();
    EXPECT_TRUE(window_->isVisible() && !window_->isMinimized());
    EXPECT_EQ(keyboard_window(), window_id());
    EXPECT_TRUE(z_starts_hero());
  }
}

}  // namespace
}  // namespace mirval::app::test
