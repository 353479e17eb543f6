#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace mirval::ui {

class Box;

// The dark layer over the whole window under a dialog: it takes every pointer event over
// its area, so nothing under it reacts, and centres the dialog it holds. Every dialog of the
// main window, its own prompts and the accounts page's editor and prompt, sits on one.
//
// It is modal for the keyboard too: while it is the topmost backdrop shown in its window,
// nothing under it holds the focus (a widget there that had it lets it go when the backdrop
// shows), and Tab and Shift+Tab go round the inputs of its dialog only, also when no widget
// has the focus.
class ModalBackdrop : public QWidget {
 public:
  explicit ModalBackdrop(const QString& id, QWidget* parent = nullptr);
  // Puts the dialog in the middle (the backdrop owns it from then on).
  void set_dialog(QWidget* dialog);
  // The layer's colour: 0x09090B at alpha 0xE6 unless a dialog asks for its own.
  QColor fill() const { return fill_; }
  void set_fill(const QColor& fill);

 protected:
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  // Moves the focus to the next (or previous) input of the dialog, round from the last to
  // the first; a dialog without inputs keeps the focus where it is.
  void cycle_focus(bool next);

  QColor fill_;
  QPointer<QWidget> keys_of_;
};

// The topmost backdrop shown in `window`, or null.
ModalBackdrop* topmost_backdrop(const QWidget* window);
// Whether a backdrop shown in the widget's window lies over the widget: it may not hold the
// keyboard focus then.
bool covered_by_backdrop(const QWidget* widget);

ModalBackdrop* modal_backdrop(const QString& id);
// A dialog's card: the card surface with its large shadow, laid out as a column.
Box* dialog_card(const QString& id, int width);
// The column of a `dialog_card`, where the dialog's parts go.
QVBoxLayout* dialog_card_column(Box* card);
// The title (24 px) over the subtitle (14 px, muted) of a dialog.
QWidget* dialog_heading(const QString& title, const QString& subtitle);

}  // namespace mirval::ui
