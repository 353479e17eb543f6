#include "app/ui/views/prompts/modal.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/kit/box_shadow.h"
#include "app/ui/kit/kit.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/text.h"

namespace mirval::ui {

ModalBackdrop::ModalBackdrop(const QString& id, QWidget* parent)
    : QWidget(parent), fill_(qcolor(rgb(0x09090B, 0xE6))) {
  setObjectName(id);
  setAttribute(Qt::WA_NoMousePropagation);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setAlignment(Qt::AlignCenter);
}

void ModalBackdrop::set_dialog(QWidget* dialog) {
  dialog->setParent(this);
  layout()->addWidget(dialog);
  layout()->setAlignment(dialog, Qt::AlignCenter);
}

void ModalBackdrop::set_fill(const QColor& fill) {
  fill_ = fill;
  update();
}

void ModalBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), fill_);
}

void ModalBackdrop::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ModalBackdrop::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void ModalBackdrop::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void ModalBackdrop::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void ModalBackdrop::wheelEvent(QWheelEvent* event) { event->accept(); }

ModalBackdrop* modal_backdrop(const QString& id) { return new ModalBackdrop(id); }

Box* dialog_card(const QString& id, int width) {
  Box* surface = card();
  surface->setObjectName(id);
  surface->setFixedWidth(width);
  surface->setGraphicsEffect(large_shadow(surface->box_style().radius, surface));
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  surface->row()->addLayout(column);
  return surface;
}

QVBoxLayout* dialog_card_column(Box* card) {
  return static_cast<QVBoxLayout*>(card->row()->itemAt(0)->layout());
}

QWidget* dialog_heading(const QString& title, const QString& subtitle) {
  auto* heading = new QWidget;
  heading->setObjectName(QStringLiteral("dialog-heading"));
  auto* column = new QVBoxLayout(heading);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(rem(0.5));
  column->addWidget(new TextBlock(QStringLiteral("dialog-title"), title, ui_font(24, 600), qcolor(color::kText), false));
  column->addWidget(
      new TextBlock(QStringLiteral("dialog-subtitle"), subtitle, ui_font(14, 400), qcolor(color::kMutedText), false));
  return heading;
}

}  // namespace mirval::ui
