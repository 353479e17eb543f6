// Key combinations under a non-Latin keyboard layout: a real X server set to the Russian
// layout only, key events from the server, and the window's key handler naming them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The core event names clash with the launcher's own key press type.
constexpr int kXKeyPress = KeyPress;
constexpr int kXKeyRelease = KeyRelease;
#undef KeyPress
#undef KeyRelease

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/keys.h"
#include "app/ui/main_window.h"
#include "support/xvfb.h"

namespace mirval::ui {
namespace {

// Sends one key press and release of the key with that keycode and modifier mask to the window.
void send_key(Display* display, Window window, unsigned keycode, unsigned state) {
  for (int type : {kXKeyPress, kXKeyRelease}) {
    XKeyEvent key{};
    key.type = type;
    key.display = display;
    key.window = window;
    key.root = DefaultRootWindow(display);
    key.subwindow = None;
    key.time = CurrentTime;
    key.same_screen = True;
    key.keycode = keycode;
    key.state = state;
    XEvent event{};
    event.xkey = key;
    XSendEvent(display, window, True, type == kXKeyPress ? KeyPressMask : KeyReleaseMask, &event);
  }
  XFlush(display);
}

TEST(KeyLayout, RussianLayoutNamesKeysAsTheUsLayout) {
  test::Xvfb x;
  ASSERT_TRUE(x.running()) << x.failure();
  // Only the Russian layout, so that the toolkit finds no Latin symbol on any letter key.
  const std::string layout = "setxkbmap -display " + x.display() + " ru";
  ASSERT_EQ(std::system(layout.c_str()), 0) << "setxkbmap (x11-xkb-utils) is needed";
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "key-layout-test";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);

  QWidget window;
  window.resize(200, 100);
  std::vector<KeyStroke> strokes;
  new KeyObserver(&window, [&](const KeyStroke& stroke) {
    if (stroke.key == "control" || stroke.key == "alt" || stroke.key == "shift") return false;
    strokes.push_back(stroke);
    return true;
  });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();

  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  struct Case {
    unsigned keycode;  // the key's place: F is 41, 2 is 11, M is 58
    unsigned state;
    std::string combo;
  };
  const Case cases[] = {
      {41, ControlMask, "ctrl+f"},
      {41, Mod1Mask, "alt+f"},
      {41, 0, "f"},
      {58, ControlMask | ShiftMask, "ctrl+m+shift"},
      {11, ShiftMask | ControlMask, "2+ctrl+shift"},
  };
  for (const Case& c : cases) {
    strokes.clear();
    send_key(display, static_cast<Window>(window.winId()), c.keycode, c.state);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !strokes.empty(); }, 5000)) << c.combo;
    const KeyStroke& s = strokes.front();
    const std::expected<std::string, std::string> combo =
        app::keystroke_text(app::KeyPress{s.key, s.ctrl, s.alt, s.shift, s.meta});
    ASSERT_TRUE(combo.has_value()) << c.combo << ": " << s.key;
    EXPECT_EQ(*combo, c.combo);
  }
  // A key of the Russian layout outside the Latin letters and digits keeps no name.
  strokes.clear();
  send_key(display, static_cast<Window>(window.winId()), 34, ControlMask);  // "х", the US "["
  ASSERT_TRUE(QTest::qWaitFor([&] { return !strokes.empty(); }, 5000));
  EXPECT_FALSE(app::keystroke_text(app::KeyPress{strokes.front().key, true}).has_value());
  XCloseDisplay(display);
}

}  // namespace
}  // namespace mirval::ui
