/*
 * Puts the launcher's service interfaces onto Qt, so the model can ask for timers, background
 * work, redraws, clipboard access and dialogs without naming Qt itself. Nothing here blocks for an
 * answer: work goes to a thread pool and its continuation comes back as a queued call, and dialogs
 * are opened and answer later through their finished signal. Callbacks that can be moved but not
 * copied are put in shared pointers, because Qt copies the functors it stores. The window is held
 * weakly, so the methods that use it check for null first.
 */
#include "app/qt_services.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QLineEdit>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>

#include <utility>

#include "app/ui/chrome.h"
#include "app/ui/qt_translations.h"
#include "app/ui/views/accounts/account_field.h"

namespace mirval::app {

// Tasks still pending are dropped without running. Deleting their timers also removes the
// connections whose lambdas hold this object's address.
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
    // The task is moved out and its entry erased before it runs, so it may start or cancel timers,
    // even under its own id, without disturbing an entry still in use. The timer is in the middle
    // of emitting its signal here, hence deleteLater instead of delete.
    Task due = std::move(it->second.task);
    it->second.timer->deleteLater();
    pending_.erase(it);
    due();
  });
  timer->start(delay);
  return id;
}

// An id that has fired, was cancelled before or was never given out is ignored, so callers need
// not track whether their timer is still pending.
void QtTimers::cancel(Id id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second.timer->stop();
  it->second.timer->deleteLater();
  pending_.erase(it);
}

void post_to_ui_thread(std::function<void()> task) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
  }
}

QtExecutor::~QtExecutor() {
  // The thread of its own ends with its work; what it hands back then is dropped.
  if (pool_) pool_->waitForDone();
}

std::shared_ptr<QtExecutor> QtExecutor::own_thread() {
  auto executor = std::make_shared<QtExecutor>();
  executor->pool_ = std::make_unique<QThreadPool>();
  // With a single thread, works handed to this executor run one at a time and a long one holds up
  // those behind it.
  executor->pool_->setMaxThreadCount(1);
  return executor;
}

void QtExecutor::spawn(Work work) {
  // Qt's queued calls copy their functor: the move-only work and result travel in shares.
  auto held = std::make_shared<Work>(std::move(work));
  QThreadPool* pool = pool_ ? pool_.get() : QThreadPool::globalInstance();
  // The job captures only the shared work and not the executor, so on the global pool it may
  // outlive the executor that spawned it. The work runs on the pool's thread, while the
  // continuation it returns runs on the application's.
  pool->start([held] {
    auto then = std::make_shared<Then>((*held)());
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, [then] { (*then)(); }, Qt::QueuedConnection);
    }
  });
}

void QtWindowServices::set_locale(std::string_view locale) {
  // Every locale other than "en" gets Russian.
  const bool english = locale == "en";
  QLocale::setDefault(QLocale(english ? QLocale::English : QLocale::Russian));
  ui::use_qt_translations(english);
}

void QtWindowServices::focus(const TextInput* input) {
  if (window_ == nullptr) return;
  if (input == nullptr) {
    ui::drop_pending_focus(window_);
    if (QWidget* focused = window_->focusWidget()) focused->clearFocus();
    return;
  }
  // The input's line edit may be hidden until its dialog is drawn: it takes the focus then.
  ui::focus_text_input(window_, input);
}

// A focus request still waiting for its input to be drawn counts as focused already. Otherwise the
// focus must be in a line edit of this very window; one in a separate dialog does not count.
bool QtWindowServices::text_input_focused() const {
  if (window_ == nullptr) return false;
  if (ui::focus_request_waits(window_)) return true;
  QWidget* focused = QApplication::focusWidget();
  return focused != nullptr && focused->window() == window_ && qobject_cast<QLineEdit*>(focused) != nullptr;
}

void QtWindowServices::settle_focus() {
  if (window_ == nullptr || !redraw_queued_ || !ui::focus_request_waits(window_)) return;
  // Cleared before drawing, so the queued call finds nothing left to do and a redraw requested
  // during the drawing is queued anew.
  redraw_queued_ = false;
  if (redraw_) redraw_();
}

void QtWindowServices::redraw() {
  // Many changes in one turn are shown once.
  if (redraw_queued_) return;
  redraw_queued_ = true;
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        // Drawn already when a key came first (`settle_focus`).
        if (!std::exchange(redraw_queued_, false)) return;
        // If settle_focus drew early and another redraw was then requested, two calls are queued:
        // the first one draws and clears the flag, the second returns at once.
        if (redraw_) redraw_();
      },
      Qt::QueuedConnection);
}

void QtWindowServices::quit() { QCoreApplication::quit(); }

void QtWindowServices::bring_to_front() {
  if (window_ != nullptr) ui::bring_window_to_front(window_);
}

bool QtClipboard::write_text(std::string_view text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  // The length is passed explicitly because a string view need not end in a null character.
  clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QClipboard::Clipboard);
  return true;
}

std::optional<std::string> QtClipboard::read_text() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return std::nullopt;
  const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
  if (data == nullptr || !data->hasText()) return std::nullopt;
  return clipboard->text(QClipboard::Clipboard).toStdString();
}

void QtPrompts::pick_folder(std::string prompt, Reply<FolderChoice> reply) {
  if (window_ == nullptr) {
    // Without a window the caller is told of a failure, whereas ask drops its reply in the same
    // case.
    reply.answer(FolderChoice{FolderChoice::Kind::Failed, {}});
    return;
  }
  auto* dialog = new QFileDialog(window_, QString::fromStdString(prompt));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setWindowModality(Qt::WindowModal);
  // Qt copies its slots: the one reply is shared, and answered (or dropped) once.
  auto held = std::make_shared<Reply<FolderChoice>>(std::move(reply));
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, held](int result) {
    // Cancelled is the starting value, so an accepted dialog that yields no paths is also reported
    // as cancelled.
    FolderChoice choice{FolderChoice::Kind::Cancelled, {}};
    if (result == QDialog::Accepted) {
      for (const QString& file : dialog->selectedFiles()) {
        choice.paths.emplace_back(file.toStdString());
      }
      if (!choice.paths.empty()) choice.kind = FolderChoice::Kind::Chosen;
    }
    held->answer(std::move(choice));
  });
  dialog->open();
}

void QtPrompts::ask(Question question, Reply<std::optional<std::size_t>> reply) {
  if (window_ == nullptr) return;  // the reply is dropped: closed without a button
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(question.title),
                              QString::fromStdString(question.title), QMessageBox::NoButton, window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setInformativeText(QString::fromStdString(question.detail));
  QPushButton* cancel = box->addButton(QString::fromStdString(question.cancel_button), QMessageBox::RejectRole);
  QPushButton* confirm = box->addButton(QString::fromStdString(question.confirm_button), QMessageBox::AcceptRole);
  // Enter picks cancel, so confirming takes a deliberate choice.
  box->setDefaultButton(cancel);
  box->setEscapeButton(static_cast<QAbstractButton*>(nullptr));
  box->setWindowModality(Qt::WindowModal);
  auto held = std::make_shared<Reply<std::optional<std::size_t>>>(std::move(reply));
  QObject::connect(box, &QDialog::finished, box, [box, cancel, confirm, held](int) {
    const QAbstractButton* clicked = box->clickedButton();
    // The answer is 0 for cancel and 1 for confirm, and stays empty when neither was clicked. The
    // dialog's result code is ignored, as the clicked button alone decides.
    std::optional<std::size_t> index;
    if (clicked == cancel) index = 0;
    if (clicked == confirm) index = 1;
    held->answer(index);
  });
  box->open();
}

}  // namespace mirval::app
