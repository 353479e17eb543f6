#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace mirval::ui {

class Box;

// The dark layer over the whole window under a dialog: it takes every pointer event over
// its area, so nothing under it reacts, and centres the dialog it holds. Every dialog of the
// main window, its own prompts and the accounts page's editor and prompt, sits on one.
class ModalBackdrop : public QWidget {
 public:
  explicit ModalBackdrop(const QString& id, QWidget* parent = nullptr);
  // Puts the dialog in the middle (the backdrop owns it from then on).
  void set_dialog(QWidget* dialog);
  // The layer's colour: 0x09090B at alpha 0xE6 unless a dialog asks for its own.
  QColor fill() const { return fill_; }
  void set_fill(const QColor& fill);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QColor fill_;
};

ModalBackdrop* modal_backdrop(const QString& id);
// A dialog's card: the card surface with its large shadow, laid out as a column.
Box* dialog_card(const QString& id, int width);
// The column of a `dialog_card`, where the dialog's parts go.
QVBoxLayout* dialog_card_column(Box* card);
// The title (24 px) over the subtitle (14 px, muted) of a dialog.
QWidget* dialog_heading(const QString& title, const QString& subtitle);

}  // namespace mirval::ui
