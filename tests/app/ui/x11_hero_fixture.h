#pragma once

// A window manager of the simplest kind for tests under a private X server, what a player
// does through one (another program's window takes the keyboard, a pager's request gives it
// back), and the main window over the launcher shown there.

#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <thread>

#include "app/ui/views/frame/bound_hero_fixture.h"
#include "support/event_limit.h"
#include "support/tiny_window_manager.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirval::test {

// What xdotool's windowactivate (and a pager's Alt+Tab) asks of the window manager.
inline void ask_to_activate(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

// The window the server gives the keyboard to.
inline Window keyboard_window(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus;
}

}  // namespace mirval::test

namespace mirval::app::test {

// The main window of bound_hero_fixture.h on a private X server with the window manager above,
// its toolkit connected there: the window has the keyboard when the test starts.
class X11HeroTest : public BoundHeroTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<mirval::test::Xvfb>();
    ASSERT_TRUE(server_->running()) << server_->failure();
    manager_ = std::make_unique<mirval::test::TinyWindowManager>(server_->display());
    ASSERT_TRUE(manager_->running());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "x11-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    BoundHeroTest::SetUp();
    if (HasFatalFailure()) return;
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs)) << "the window manager gave the window no keyboard";
    settle();
  }
  void TearDown() override {
    if (other_ != 0) XDestroyWindow(display_, other_);
    if (display_ != nullptr) XCloseDisplay(display_);
    BoundHeroTest::TearDown();
    // The toolkit leaves the server before the server goes.
    app_.reset();
    manager_.reset();
    server_.reset();
  }

  Window window_id() const { return static_cast<Window>(window_->winId()); }
  Window keyboard_window() const { return mirval::test::keyboard_window(display_); }
  // Another program maps a window; the window manager gives it the keyboard. One request
  // each time, and the keyboard seen there before going on: a second request still on its way
  // to the manager would take the keyboard back from whatever the test does next.
  void another_program_takes_the_keyboard() {
    if (other_ == 0) {
      other_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
      XSelectInput(display_, other_, FocusChangeMask);
      XMapWindow(display_, other_);  // a new window the manager focuses
      XFlush(display_);
    } else {
      ask_to_activate(other_);  // one that asks to be brought back
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->isActiveWindow(); }, mirval::test::kEventLimitMs)) << "the window kept the keyboard";
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard_window() == other_; }, mirval::test::kEventLimitMs))
        << "the other window has no keyboard";
    settle();
  }
  void ask_to_activate(Window window) { mirval::test::ask_to_activate(display_, window); }
  void window_manager_activates() {
    ask_to_activate(window_id());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs));
    settle();
  }

  std::unique_ptr<mirval::test::Xvfb> server_;
  std::unique_ptr<mirval::test::TinyWindowManager> manager_;
  std::unique_ptr<QApplication> app_;
  Display* display_ = nullptr;
  Window other_ = 0;
};

}  // namespace mirval::app::test
