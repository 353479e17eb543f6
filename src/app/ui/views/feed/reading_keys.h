#pragma once

// The keys that read the news page, as the wheel reads it: Page Down and Page Up, Space and
// Shift+Space, Home, End and the arrows up and down move the article the player clicked into
// through its own scrolling while its text can still move that way, and the page once it
// cannot (at the text's end the next key goes on to the next card); with no article clicked
// into, the page. One rule, here: the article and the page only say whether they moved.
//
// The window's key interceptor decides before any of this (an account's key combination
// starts its account and goes no further), and a focused button takes its own keys (Space
// presses it): the page reads only the keys that reach it.

#include <QObject>
#include <QPointer>

#include <optional>

class QAbstractScrollArea;
class QAbstractSlider;
class QKeyEvent;

namespace mirval::ui {

enum class ReadingStep { LineUp, LineDown, PageUp, PageDown, Start, End };

// The step a key press asks for; none for any other key or with Ctrl, Alt or the platform key.
std::optional<ReadingStep> reading_step(const QKeyEvent& key);

// Moves a scroll bar by the step (a line, its page, or to either end); says whether it moved.
bool take_reading_step(QAbstractSlider& bar, ReadingStep step);

// Reads the keys that reach the page's scroll area (the page or an article in it has the
// focus) or its window itself (nothing in the window has the focus) while the area is shown.
class PageReader : public QObject {
 public:
  explicit PageReader(QAbstractScrollArea* page);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Follows the area into the window it is shown in.
  void watch_window();
  // The article the player clicked into, its text moved if it can, else the page.
  void read(ReadingStep step);

  QAbstractScrollArea* page_;
  QPointer<QWidget> window_;
};

}  // namespace mirval::ui
