#include "app/qt_services.h"

#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>

namespace mirval::app {

QtTimers::~QtTimers() {
  for (auto& [id, pending] : pending_) delete pending.timer;
}

Timers::Id QtTimers::start(std::chrono::milliseconds delay, Task task) {
  const Id id = next_++;
  auto* timer = new QTimer;
  timer->setSingleShot(true);
  pending_.emplace(id, Pending{timer, std::move(task)});
  QObject::connect(timer, &QTimer::timeout, [this, id] {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Task due = std::move(it->second.task);
    it->second.timer->deleteLater();
    pending_.erase(it);
    due();
  });
  timer->start(delay);
  return id;
}

void QtTimers::cancel(Id id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second.timer->stop();
  it->second.timer->deleteLater();
  pending_.erase(it);
}

void QtExecutor::spawn(Work work) {
  // Qt's queued calls copy their functor: the move-only work and result travel in shares.
  auto held = std::make_shared<Work>(std::move(work));
  QThreadPool::globalInstance()->start([held] {
    auto then = std::make_shared<Then>((*held)());
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, [then] { (*then)(); }, Qt::QueuedConnection);
    }
  });
}

void QtWindowServices::set_locale(std::string_view locale) {
  QLocale::setDefault(QLocale(locale == "en" ? QLocale::English : QLocale::Russian));
}

void QtWindowServices::focus(const TextInput* input) {
  // The provisional view has no text inputs: focus can only be taken away.
  if (input == nullptr && window_ != nullptr) {
    if (QWidget* focused = window_->focusWidget()) focused->clearFocus();
  }
}

bool QtWindowServices::text_input_focused() const {
  QWidget* focused = QApplication::focusWidget();
  return focused != nullptr && window_ != nullptr && focused->window() == window_ &&
         qobject_cast<QLineEdit*>(focused) != nullptr;
}

void QtWindowServices::redraw() {
  // Many changes in one turn are shown once.
  if (redraw_queued_) return;
  redraw_queued_ = true;
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        redraw_queued_ = false;
        if (redraw_) redraw_();
      },
      Qt::QueuedConnection);
}

void QtWindowServices::quit() { QCoreApplication::quit(); }

}  // namespace mirval::app
