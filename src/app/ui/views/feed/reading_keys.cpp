#include "app/ui/views/feed/reading_keys.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>

#include "app/ui/views/feed/update_body_view.h"
#include "app/ui/views/frame/rebuild_keys.h"

namespace mirval::ui {

std::optional<ReadingStep> reading_step(const QKeyEvent& key) {
  const Qt::KeyboardModifiers held = key.modifiers() & ~Qt::KeypadModifier;
  if (held & ~Qt::ShiftModifier) return std::nullopt;
  const bool shift = held != 0;
  switch (key.key()) {
    case Qt::Key_Space: return shift ? ReadingStep::PageUp : ReadingStep::PageDown;
    case Qt::Key_PageDown: return shift ? std::nullopt : std::optional(ReadingStep::PageDown);
    case Qt::Key_PageUp: return shift ? std::nullopt : std::optional(ReadingStep::PageUp);
    case Qt::Key_Home: return shift ? std::nullopt : std::optional(ReadingStep::Start);
    case Qt::Key_End: return shift ? std::nullopt : std::optional(ReadingStep::End);
    case Qt::Key_Up: return shift ? std::nullopt : std::optional(ReadingStep::LineUp);
    case Qt::Key_Down: return shift ? std::nullopt : std::optional(ReadingStep::LineDown);
    default: return std::nullopt;
  }
}

bool take_reading_step(QAbstractSlider& bar, ReadingStep step) {
  const int before = bar.value();
  switch (step) {
    case ReadingStep::LineUp: bar.triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case ReadingStep::LineDown: bar.triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case ReadingStep::PageUp: bar.triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case ReadingStep::PageDown: bar.triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    case ReadingStep::Start: bar.triggerAction(QAbstractSlider::SliderToMinimum); break;
    case ReadingStep::End: bar.triggerAction(QAbstractSlider::SliderToMaximum); break;
  }
  return bar.value() != before;
}

PageReader::PageReader(QAbstractScrollArea* page) : QObject(page), page_(page) {
  page_->installEventFilter(this);
  // A click on the page (off an article's text) takes the keys out of the article the player
  // read before, so that they read the page; Tab passes the page by for its controls.
  page_->setFocusPolicy(Qt::ClickFocus);
  // A control of the page that Tab gave the keys to comes into view (one a click can give
  // them to is in view already); keys that wait over a rebuild and go on to the control that
  // took their place move the page nowhere.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    auto* area = qobject_cast<QScrollArea*>(page_);
    if (area == nullptr || now == nullptr || (now->focusPolicy() & Qt::ClickFocus) != 0) return;
    if (keys_moving_over_rebuild()) return;
    if (area->widget() != nullptr && area->widget()->isAncestorOf(now)) area->ensureWidgetVisible(now);
  });
}

void PageReader::watch_window() {
  QWidget* window = page_->window();
  if (window == window_) return;
  if (window_ != nullptr) window_->removeEventFilter(this);
  window_ = window;
  if (window_ != page_) window_->installEventFilter(this);
}

bool PageReader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == page_ && event->type() == QEvent::Show) {
    watch_window();
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  if (watched == window_) {
    // A key for the window itself: nothing in it has the focus (one that came up from a
    // focused widget was that widget's to take or leave).
    const QWidget* focus = QApplication::focusWidget();
    if (!page_->isVisible() || (focus != nullptr && focus != window_)) return false;
  } else if (watched != page_) {
    return false;
  }
  const std::optional<ReadingStep> step = reading_step(*static_cast<QKeyEvent*>(event));
  if (!step) return false;
  read(*step);
  event->accept();
  return true;
}

void PageReader::read(ReadingStep step) {
  auto* article = dynamic_cast<UpdateBodyView*>(QApplication::focusWidget());
  if (article != nullptr && page_->viewport()->isAncestorOf(article) && article->read_step(step)) return;
  take_reading_step(*page_->verticalScrollBar(), step);
}

}  // namespace mirval::ui
