#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <functional>

class QApplication;
class QWindow;

namespace mirval::test {

// The one application object of a widget test process. Before creating it, the font
// configuration is narrowed to the DejaVu folder, so that an installed copy of the interface
// typeface cannot stand in for the embedded one, and the offscreen platform is chosen unless
// the environment names another.
void ensure_ui_app();
// The same with an application object of the test's own making (one that times its events).
void ensure_ui_app(const std::function<QApplication*(int&, char**)>& make);

// A shown top-level widget painted black, to hold kit elements whose colours a test reads.
class BlackHost : public QWidget {
 public:
  BlackHost();
  // The host's pixels under a child, as painted.
  QImage grab_child(const QWidget* child);
};

// The colour of one pixel, as opaque RGB.
QColor pixel(const QImage& image, int x, int y);
// True when two colours differ by at most `tolerance` in each channel.
bool near(const QColor& a, const QColor& b, int tolerance = 2);

// The colour a text was painted in: of the window's pixels under `text`, the one that differs
// most from their most frequent colour (the background). Text smoothing blends the edges of
// the glyphs only; their stems carry the ink itself.
QColor painted_ink(QWidget* top, const QWidget* text);

// A key press and release as the platform hands them to the window, with no turn of the event
// loop before, between or after them: what a busy interface thread or a fast typist gives.
// A letter without Ctrl types itself.
void send_now(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

}  // namespace mirval::test
