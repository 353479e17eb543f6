#include "app/ui/views/frame/focus_guard.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>

#include <utility>

#include "app/model/launcher.h"
#include "app/ui/views/accounts/account_field.h"
#include "app/ui/views/prompts/modal.h"

namespace mirval::ui {
namespace {

bool tab_press(const QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  return key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
}

}  // namespace

FocusGuard::FocusGuard(QWidget* window, std::weak_ptr<app::Launcher> launcher)
    : QObject(window), window_(window), launcher_(std::move(launcher)) {
  qApp->installEventFilter(this);
}

FocusGuard::~FocusGuard() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool FocusGuard::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == window_ && type == QEvent::WindowActivate) {
    // The window comes back: the input the player chose takes the keys again (the toolkit
    // forgets it over a hide), before the toolkit's own step looks for a widget to focus.
    realise_choice();
    return false;
  }
  if (type != QEvent::KeyPress && type != QEvent::FocusIn && type != QEvent::FocusOut) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != window_) return false;
  if (type == QEvent::KeyPress) {
    if (tab_press(event)) {
      tab_key_ = event;
      // Over once this delivery is: a later focus move with the Tab reason (the toolkit's step
      // past a hidden widget) is no player's.
      QMetaObject::invokeMethod(this, [this] { tab_key_ = nullptr; }, Qt::QueuedConnection);
    }
    return false;
  }
  if (qobject_cast<QLineEdit*>(widget) == nullptr) return false;
  const std::shared_ptr<app::Launcher> launcher = launcher_.lock();
  const app::TextInput* input = text_input_of(widget);
  const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
  if (type == QEvent::FocusOut) {
    // The window going inactive, a popup over it or a redraw that moves the input keeps the
    // input's keys for when the window comes back; anything else took them out of it.
    const bool kept = reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason ||
                      LauncherFocusMove::active();
    if (!kept && launcher != nullptr && input != nullptr && launcher->keys_input == input) launcher->keys_moved(nullptr);
    return false;
  }
  const bool tab = (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && tab_key_ != nullptr;
  const bool asked = reason == Qt::MouseFocusReason || tab || LauncherFocusMove::active();
  const bool chosen = launcher != nullptr && input != nullptr && launcher->input_with_keys() == input;
  if (asked || chosen) {
    if (launcher != nullptr && input != nullptr) launcher->keys_moved(input);
    return false;
  }
  // The toolkit picked the input on its own: the keys go to the window.
  window_->setFocus(Qt::OtherFocusReason);
  return true;
}

void FocusGuard::realise_choice() {
  const std::shared_ptr<app::Launcher> launcher = launcher_.lock();
  const app::TextInput* chosen = launcher == nullptr ? nullptr : launcher->input_with_keys();
  QLineEdit* edit = line_edit_of(window_, chosen);
  if (edit == nullptr || !edit->isVisible() || covered_by_backdrop(edit) || QApplication::focusWidget() == edit) return;
  const LauncherFocusMove move;
  edit->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace mirval::ui
