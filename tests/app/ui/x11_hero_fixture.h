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
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirval::test {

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
