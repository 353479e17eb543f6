/*
 * Lays dialogs over a filled layer that keeps mouse and Tab away from what lies beneath. When
 * shown, a backdrop becomes an event filter on its window, so that a Tab reaching the window moves
 * the focus among the dialog's own inputs; hiding removes the filter. Several backdrops may be
 * visible in one window, and then only the topmost, found by stacking order, answers the key. The
 * free functions at the end make the backdrop, the card and the heading from which a dialog is put
 * together.
 */
#include "app/ui/views/prompts/modal.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/kit/box_shadow.h"
#include "app/ui/kit/kit.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/text.h"

namespace mirval::ui {
namespace {

// The chain of `widget`'s ancestors from its window down to the widget itself.
QList<const QWidget*> lineage(const QWidget* widget) {
  QList<const QWidget*> chain;
  // Stops at the first window, even if that window has a parent of its own.
  for (const QWidget* w = widget; w != nullptr; w = w->isWindow() ? nullptr : w->parentWidget()) chain.prepend(w);
  return chain;
}

// Whether `a` is drawn over `b` in one window: a child lies over its parent, and of two
// siblings the later one lies over the earlier one.
bool lies_over(const QWidget* a, const QWidget* b) {
  const QList<const QWidget*> left = lineage(a);
  const QList<const QWidget*> right = lineage(b);
  // Skips the common ancestors. For the chains W, A, X and W, B it stops at 1, and A and B are
  // compared as children of W.
  qsizetype i = 0;
  while (i < left.size() && i < right.size() && left[i] == right[i]) ++i;
  // Different windows have no common root, so neither lies over the other.
  if (i == 0) return false;
  // One chain contains the other: the longer one belongs to the descendant, which is on top. A
  // widget compared with itself gives false.
  if (i == left.size() || i == right.size()) return left.size() > right.size();
  const QObjectList& siblings = left[i - 1]->children();
  return siblings.indexOf(left[i]) > siblings.indexOf(right[i]);
}

bool tab_key(const QEvent* event, bool& next) {
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
  // Shift+Tab may arrive as Backtab or as Tab with Shift. `next` has a meaning only when the
  // result is true.
  if (key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier))) {
    next = false;
    return true;
  }
  next = true;
  return key->key() == Qt::Key_Tab;
}

}  // namespace

ModalBackdrop* topmost_backdrop(const QWidget* window) {
  if (window == nullptr) return nullptr;
  ModalBackdrop* top = nullptr;
  // The backdrop has no meta-object of its own, so it is told apart from other widgets by its type.
  for (QWidget* child : window->findChildren<QWidget*>()) {
    auto* backdrop = dynamic_cast<ModalBackdrop*>(child);
    if (backdrop != nullptr && backdrop->isVisible() && (top == nullptr || lies_over(backdrop, top))) top = backdrop;
  }
  return top;
}

bool covered_by_backdrop(const QWidget* widget) {
  if (widget == nullptr) return false;
  const ModalBackdrop* top = topmost_backdrop(widget->window());
  // False for the top backdrop and everything inside it; a lower backdrop and its dialog count as
  // covered.
  return top != nullptr && top != widget && !top->isAncestorOf(widget);
}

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

void ModalBackdrop::cycle_focus(bool next) {
  QList<QWidget*> inputs;
  for (QWidget* child : findChildren<QWidget*>()) {
    // A widget with a focus proxy would pass the focus on and never be found as the current one,
    // so it is left out.
    if (child->isVisible() && child->isEnabled() && (child->focusPolicy() & Qt::TabFocus) != 0 &&
        child->focusProxy() == nullptr) {
      inputs.push_back(child);
    }
  }
  if (inputs.isEmpty()) return;
  const qsizetype at = inputs.indexOf(QApplication::focusWidget());
  const qsizetype count = inputs.size();
  // With three inputs, backwards from 0 is (0 + 2) % 3 = 2 and forwards from 2 is 0. Adding count
  // - 1 instead of subtracting 1 avoids a negative remainder. Focus outside the dialog enters at
  // the first or last input.
  const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
  inputs[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

// Tab from an input of the dialog, and the step Qt takes when a focused part of the dialog
// is hidden: both stay inside the dialog.
bool ModalBackdrop::focusNextPrevChild(bool next) {
  if (!isVisible()) {
    // The dialog goes: its focus goes with it, and nothing under it takes it over.
    if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && isAncestorOf(focused)) {
      focused->clearFocus();
    }
    return true;
  }
  cycle_focus(next);
  return true;
}

// Tab with no widget focused reaches the window itself.
bool ModalBackdrop::eventFilter(QObject* watched, QEvent* event) {
  bool next = true;
  // Each visible backdrop filters the same window, so all but the topmost let the key pass.
  if (watched == keys_of_ && tab_key(event, next) && topmost_backdrop(keys_of_) == this) {
    cycle_focus(next);
    event->accept();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ModalBackdrop::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The backdrop may have moved to another window since the filter was installed. One that is
  // itself the window needs no filter.
  if (keys_of_ != window()) {
    if (keys_of_ != nullptr) keys_of_->removeEventFilter(this);
    keys_of_ = window();
    if (keys_of_ != this) keys_of_->installEventFilter(this);
  }
  // A covered input would go on receiving keys, so it loses the focus. With nothing focused the
  // test is false and the null pointer stays unused.
  if (QWidget* focused = QApplication::focusWidget(); covered_by_backdrop(focused)) focused->clearFocus();
}

void ModalBackdrop::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (keys_of_ != nullptr) keys_of_->removeEventFilter(this);
  // Reset so that the next show installs the filter again.
  keys_of_ = nullptr;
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

// Has no parent yet: the caller owns it until it is placed under one.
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
  // Relies on dialog_card() having added the column as the row's first item; the cast is
  // unchecked, so pass only cards made there.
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
