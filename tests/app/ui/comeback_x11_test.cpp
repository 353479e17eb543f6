// The player comes back to the launcher's real window on an X server with a window manager:
// after another program's window took the keyboard and the window manager gives it back (a
// click, Alt+Tab, xdotool's windowactivate), after a restore from minimised, and when the
// launcher brings its window back itself (a second start, the tray's "open"). The bound
// letter, sent to whatever window the server gives the keyboard to, starts its account; the
// search stays empty unless the player clicked into it.

#include <QLineEdit>
#include <QTest>

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "support/event_limit.h"
#include "app/ui/chrome.h"
#include "app/ui/views/frame/bound_hero_fixture.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The core event names clash with the toolkit's event types.
constexpr int kXKeyPress = KeyPress;
constexpr int kXKeyRelease = KeyRelease;
#undef KeyPress
#undef KeyRelease

namespace mirval::app::test {
namespace {

// A window manager of the simplest kind, on its own connection and thread: it maps the
// windows that ask to be mapped, raises them and gives them the keyboard; it iconifies a
// window that asks for it (unmapped, its WM_STATE iconic) and gives the keyboard to a window
// named by _NET_ACTIVE_WINDOW, as a click or Alt+Tab would in a full one. Like a full one it
// says so in _NET_SUPPORTED, so a program asks it for the keyboard rather than taking it.
class TinyWindowManager {
 public:
  explicit TinyWindowManager(const std::string& display_name) {
    // A window gone between a request and its answer is no failure of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr || ::pipe(stop_) != 0) return;
    wm_state_ = XInternAtom(display_, "WM_STATE", False);
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active_window_), 1);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~TinyWindowManager() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(stop_[1], &byte, 1);
      thread_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool running() const { return running_; }

 private:
  void set_state(Window window, long state) {
    const long data[2] = {state, static_cast<long>(None)};
    XChangeProperty(display_, window, wm_state_, wm_state_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data), 2);
  }
  void give_keyboard(Window window) {
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  }
  void run() {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
          case MapRequest:
            XMapWindow(display_, event.xmaprequest.window);
            set_state(event.xmaprequest.window, NormalState);
            give_keyboard(event.xmaprequest.window);
            break;
          case ConfigureRequest: {
            const XConfigureRequestEvent& request = event.xconfigurerequest;
            XWindowChanges changes{request.x,          request.y,       request.width, request.height,
                                   request.border_width, request.above, request.detail};
            XConfigureWindow(display_, request.window, static_cast<unsigned>(request.value_mask), &changes);
            break;
          }
          case ClientMessage:
            if (event.xclient.message_type == change_state_ && event.xclient.data.l[0] == IconicState) {
              XUnmapWindow(display_, event.xclient.window);
              set_state(event.xclient.window, IconicState);
            } else if (event.xclient.message_type == active_window_) {
              give_keyboard(event.xclient.window);
            }
            break;
          default: break;
        }
      }
      XFlush(display_);
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }

  Display* display_ = nullptr;
  int stop_[2] = {-1, -1};
  Atom wm_state_ = 0;
  Atom change_state_ = 0;
  Atom active_window_ = 0;
  bool running_ = false;
  std::thread thread_;
};

class ComebackX11Test : public BoundHeroTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<mirval::test::Xvfb>();
    ASSERT_TRUE(server_->running()) << server_->failure();
    manager_ = std::make_unique<TinyWindowManager>(server_->display());
    ASSERT_TRUE(manager_->running());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "comeback-x11-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    BoundHeroTest::SetUp();
    if (HasFatalFailure()) return;
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs)) << "the window manager gave the window no keyboard";
    settle();
    click("rail-accounts");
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
  // What xdotool's windowactivate (and a pager's Alt+Tab) asks of the window manager.
  void ask_to_activate(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display_);
  }
  void window_manager_activates() {
    ask_to_activate(window_id());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs));
    settle();
  }
  void minimise_and_restore() {
    window_->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->isActiveWindow(); }, mirval::test::kEventLimitMs)) << "not minimised";
    settle();
    window_->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs)) << "not restored";
    settle();
  }
  // The window the server gives the keyboard to.
  Window keyboard_window() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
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

  std::unique_ptr<mirval::test::Xvfb> server_;
  std::unique_ptr<TinyWindowManager> manager_;
  std::unique_ptr<QApplication> app_;
  Display* display_ = nullptr;
  Window other_ = 0;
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
