// Key combinations under other keyboard layouts: a real X server set to the Russian layout
// only (then French, British and German), key events from the server, and the window's key handler naming them.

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
#include "support/event_limit.h"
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

// A key's combination as the window's key handler names it under the active layout, or none
// when the combination grammar refuses the name.
struct Case {
  unsigned keycode;  // the key's place: F is 41, 2 is 11, M is 58 on the US keyboard
  unsigned state;
  std::optional<std::string> combo;
};

TEST(KeyLayout, NonLatinLettersAreNamedByTheirPlaceLatinLayoutsKeepTheirKeys) {
  test::Xvfb x;
  ASSERT_TRUE(x.running()) << x.failure();
  // Only the Russian layout, so that the toolkit finds no Latin symbol on any letter key.
  const std::string russian = "setxkbmap -display " + x.display() + " ru";
  ASSERT_EQ(std::system(russian.c_str()), 0) << "setxkbmap (x11-xkb-utils) is needed";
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
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, mirval::test::kEventLimitMs));
  window.activateWindow();

  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  auto combo_of = [&](unsigned keycode, unsigned state) -> std::optional<std::optional<std::string>> {
    strokes.clear();
    send_key(display, static_cast<Window>(window.winId()), keycode, state);
    if (!QTest::qWaitFor([&] { return !strokes.empty(); }, mirval::test::kEventLimitMs)) return std::nullopt;
    const KeyStroke& s = strokes.front();
    const std::expected<std::string, std::string> combo =
        app::keystroke_text(app::KeyPress{s.key, s.ctrl, s.alt, s.shift, s.meta});
    return combo ? std::optional<std::string>(*combo) : std::nullopt;
  };
  // Switches the server to one layout only and waits until the toolkit types with it: the key
  // at the probe's place is named `probe` then.
  auto use_layout = [&](const std::string& layout, unsigned probe_keycode, const std::string& probe) {
    const std::string command = "setxkbmap -display " + x.display() + " " + layout;
    ASSERT_EQ(std::system(command.c_str()), 0) << "setxkbmap (x11-xkb-utils) is needed";
    const std::optional<std::optional<std::string>> wanted(probe);
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo_of(probe_keycode, 0) == wanted; }, mirval::test::kEventLimitMs))
        << layout;
  };
  auto expect_cases = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const auto combo = combo_of(c.keycode, c.state);
      ASSERT_TRUE(combo.has_value()) << c.keycode << ": no key press reached the window";
      EXPECT_EQ(*combo, c.combo) << "keycode " << c.keycode << " state " << c.state;
    }
  };

  // Under the Russian layout the letters and digits are named by their place.
  expect_cases({
      {41, ControlMask, "ctrl+f"},
      {41, Mod1Mask, "alt+f"},
      {41, 0, "f"},
      {58, ControlMask | ShiftMask, "ctrl+m+shift"},
      {11, ShiftMask | ControlMask, "2+ctrl+shift"},  // "\"" over the 2
      {34, ControlMask, std::nullopt},                 // "х", the US "[": no Latin letter there
  });

  // A Latin layout names the keys it types: the French comma lies where the US "m" does and
  // stays a comma, which no combination accepts, while M (at the US ";") is "m". The digit row
  // keeps its digits, as the virtual-key codes of that row do.
  use_layout("fr", 24, "a");  // "a" at the US "q"
  expect_cases({
      {58, ControlMask, std::nullopt},  // ","
      {47, ControlMask, "ctrl+m"},
      {24, ControlMask, "a+ctrl"},
      {38, ControlMask, "ctrl+q"},
      {10, ControlMask, "1+ctrl"},  // "&" over the 1
      {59, ControlMask, std::nullopt},  // ";"
  });

  // Two keys never share a name: the British "@" lies on the ' key and is no digit, while
  // Shift+2 types "\"" and stays the 2.
  use_layout("gb", 24, "q");
  expect_cases({
      {48, ShiftMask, std::nullopt},  // "@"
      {11, ShiftMask, "2+shift"},     // "\""
      {12, ShiftMask, "3+shift"},     // "£"
  });
  // The German digit row types other symbols with Shift; each key keeps its own digit. AltGr
  // (Mod5 here) is Ctrl+Alt, as Windows delivers it, so AltGr+7 ("{") is not the plain 7.
  use_layout("de", 29, "z");  // "z" at the US "y"
  expect_cases({
      {15, ShiftMask, "6+shift"},  // "&"
      {16, ShiftMask, "7+shift"},  // "/"
      {18, ShiftMask, "9+shift"},  // ")"
      {19, ShiftMask, "0+shift"},  // "="
      {16, Mod5Mask, "7+alt+ctrl"},
      {16, 0, "7"},
      {24, Mod5Mask, std::nullopt},  // "@" on the Q
      {20, ShiftMask, std::nullopt},  // "?" on the key after the 0
  });
  XCloseDisplay(display);
}

}  // namespace
}  // namespace mirval::ui
