// The main window and the tray popup on a real X server: opaque while no compositing manager
// draws the desktop (transparent pixels show black there), translucent once one does; the
// window's corners are cut by the mask in both, the popup's wherever it is opaque, and the
// rest shows their colour.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <memory>

#include "app/ui/chrome.h"
#include "app/ui/colors.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/views/tray/tray_popup.h"
#include "support/event_limit.h"
#include "support/xvfb.h"

// After the launcher's headers: Xlib's macros (None, Window ...) would rename their words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirval::ui {
namespace {

unsigned long root_pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return ~0UL;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFUL;
  XDestroyImage(image);
  return pixel;
}

constexpr unsigned long rgb_of(Rgba c) {
  return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}

// The window on the screen: its colour in the middle, and the desktop still showing at its
// top-left corner, which the rounded mask cuts away.
void expect_rounded_window_on_screen(Display* display, MainWindow& window) {
  window.move(100, 80);
  const unsigned long desktop = root_pixel(display, 100, 80);
  ASSERT_TRUE(window.chrome().apply());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, mirval::test::kEventLimitMs));
  const QRect frame = window.geometry();
  QTRY_COMPARE_WITH_TIMEOUT(root_pixel(display, frame.center().x(), frame.center().y()), rgb_of(color::kWindow),
                            mirval::test::kEventLimitMs);
  EXPECT_EQ(root_pixel(display, frame.x(), frame.y()), desktop);
  window.hide();
}

// The tray popup at (300, 200): its card's colour inside, and the desktop at its top-left
// corner, where the card is rounded.
void expect_rounded_popup_on_screen(Display* display, bool translucent) {
  const unsigned long desktop = root_pixel(display, 300, 200);
  auto opened =
      open_tray_popup(app::tray_popup_content(app::Language::Russian, {}, {}), {300, 200}, [](app::TrayAction) {});
  ASSERT_TRUE(opened) << opened.error();
  TrayPopup* popup = *opened;
  EXPECT_EQ(popup->testAttribute(Qt::WA_TranslucentBackground), translucent);
  popup->move(300, 200);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup, mirval::test::kEventLimitMs));
  const QRect frame = popup->geometry();
  QTRY_COMPARE_WITH_TIMEOUT(root_pixel(display, frame.center().x(), frame.y() + 2), rgb_of(color::kInset),
                            mirval::test::kEventLimitMs);
  if (!translucent) {
    EXPECT_EQ(root_pixel(display, frame.x(), frame.y()), desktop);
  }
  delete popup;
}

TEST(ChromeOnX11, OpaqueWithoutACompositingManagerTranslucentWithOne) {
  test::Xvfb x;
  ASSERT_TRUE(x.running()) << x.failure();
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "chrome-x11-test";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  setup_ui_fonts(*app, false);
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);

  {
    MainWindow window(false);
    EXPECT_FALSE(window.testAttribute(Qt::WA_TranslucentBackground));
    expect_rounded_window_on_screen(display, window);
  }
  expect_rounded_popup_on_screen(display, false);

  // A compositing manager announces itself by owning _NET_WM_CM_S0.
  const Window manager = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False), manager, CurrentTime);
  XSync(display, False);
  {
    MainWindow window(false);
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    expect_rounded_window_on_screen(display, window);
  }
  expect_rounded_popup_on_screen(display, true);

  XDestroyWindow(display, manager);
  XCloseDisplay(display);
  app.reset();
}

}  // namespace
}  // namespace mirval::ui
