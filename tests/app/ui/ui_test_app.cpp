/*
 * Gives widget tests one shared application and the means to read painted colours and send keys.
 * The application comes first, because widgets, grabs and key events all need it. Colour checks
 * then render a widget tree into an image and compare its pixels with alpha forced to opaque.
 */
#include "app/ui/ui_test_app.h"

#include <QApplication>
#include <QHash>
#include <QPalette>
#include <QTest>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <tuple>
#include <utility>

#include "support/temp_dir.h"

namespace mirval::test {

void ensure_ui_app() { ensure_ui_app([](int& argc, char** argv) { return new QApplication(argc, argv); }); }

void ensure_ui_app(const std::function<QApplication*(int&, char**)>& make) {
  // The first call in a process wins: once an application exists, a later `make` is never called.
  if (qApp != nullptr) return;
  static TempDir fonts_dir;
  const auto config = fonts_dir / "fonts.conf";
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                           "<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>"
                        << (fonts_dir / "cache").string() << "</cachedir></fontconfig>\n";
  // Both variables must be set before the application is constructed. The last argument decides
  // about an existing value: 1 replaces it, 0 keeps it.
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // QApplication keeps references to argc and argv, so they have to live as long as it does.
  static int argc = 1;
  static char name[] = "ui-test";
  static char* argv[] = {name, nullptr};
  // Kept to the end of the process: destroying it after Qt's own statics would crash.
  static QApplication* app = make(argc, argv);
  (void)app;
}

BlackHost::BlackHost() {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::black);
  setPalette(p);
  resize(600, 200);
}

// Grabbing the host rather than the child lets the black show through wherever the child paints
// nothing. The child must be a descendant of this host, as mapTo requires.
QImage BlackHost::grab_child(const QWidget* child) {
  return grab(QRect(child->mapTo(this, QPoint(0, 0)), child->size())).toImage();
}

QColor pixel(const QImage& image, int x, int y) {
  QColor c = image.pixelColor(x, y);
  c.setAlpha(255);
  return c;
}

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QColor painted_ink(QWidget* top, const QWidget* text) {
  const QImage image = top->grab(QRect(text->mapTo(top, QPoint(0, 0)), text->size())).toImage();
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[pixel(image, x, y).rgb()];
  }
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) std::tie(background, most) = std::pair(it.key(), it.value());
  }
  auto distance = [background](QRgb c) {
    return std::abs(qRed(c) - qRed(background)) + std::abs(qGreen(c) - qGreen(background)) +
           std::abs(qBlue(c) - qBlue(background));
  };
  // Starting from the background, an image of one colour returns that colour. On black, a smoothed
  // edge of (125,125,125) scores 375 and a stem of (250,250,250) scores 750, so the stem wins.
  QRgb ink = background;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (distance(it.key()) > distance(ink)) ink = it.key();
  }
  return QColor(ink);
}

void send_now(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QString text;
  // The text is lower case even with Shift: Key_C gives 'a' + 2, "c". Other keys carry empty text.
  if (key >= Qt::Key_A && key <= Qt::Key_Z && !(modifiers & Qt::ControlModifier)) {
    text = QChar(QLatin1Char(static_cast<char>('a' + (key - Qt::Key_A))));
  }
  qt_handleKeyEvent(window, QEvent::KeyPress, key, modifiers, text);
  qt_handleKeyEvent(window, QEvent::KeyRelease, key, modifiers, text);
}

}  // namespace mirval::test
