/*
 * Builds a launcher view once in the constructor, then refreshes it from a state snapshot on each
 * render. Labels and the progress bar persist and only get new values, while the header and action
 * buttons are thrown away and recreated. A click travels back as the button's object name through
 * the handler in `action_`. A left press on the header that reaches the view starts a window move.
 */
#include "app/ui/provisional_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWindow>

#include "app/ui/kit/kit.h"
#include "app/ui/theme.h"

namespace mirval::ui {
namespace {

QLabel* text_label(QWidget* parent, int size, int weight, Rgba color) {
  auto* label = new QLabel(parent);
  label->setFont(ui_font(size, weight));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, qcolor(color));
  label->setPalette(p);
  return label;
}

// Only 1 selects English; any other value, including the default 0, falls back to Russian.
QString pick(int language, const char* russian, const char* english) {
  return QString::fromUtf8(language == 1 ? english : russian);
}

// Deleting a layout item does not delete its widget, so the two are freed separately. Widgets go
// through deleteLater because a click handler may call render while the clicked button is still
// emitting its signal. Stretches have no widget, and the loop ends when takeAt returns null.
void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
}

}  // namespace

ProvisionalView::ProvisionalView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("provisional-view"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(rem(1), rem(0.5), rem(1), rem(1));
  column->setSpacing(rem(1));

  header_ = new QWidget(this);
  header_->setObjectName(QStringLiteral("header"));
  header_->setFixedHeight(48);
  auto* header_row = new QHBoxLayout(header_);
  header_row->setContentsMargins(0, 0, 0, 0);
  title_ = text_label(header_, 16, 700, color::kText);
  title_->setText(QStringLiteral("MIRVAL Game"));
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  header_row->addWidget(title_);
  header_row->addStretch(1);
  header_buttons_ = new QWidget(header_);
  auto* buttons = new QHBoxLayout(header_buttons_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(rem(0.25));
  header_row->addWidget(header_buttons_);
  column->addWidget(header_);

  Box* panel = card();
  panel->setParent(this);
  auto* inner = new QVBoxLayout;
  panel->row()->addLayout(inner);
  panel->row()->setContentsMargins(rem(1.25), rem(1.25), rem(1.25), rem(1.25));
  inner->setSpacing(rem(0.75));
  status_ = text_label(panel, 18, 600, color::kText);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  phase_ = text_label(panel, 14, 500, color::kMutedText);
  phase_->setObjectName(QStringLiteral("phase"));
  progress_ = new QProgressBar(panel);
  progress_->setObjectName(QStringLiteral("percent"));
  progress_->setRange(0, 100);
  // The number is written in the phase line instead.
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  progress_->setStyleSheet(QStringLiteral(
      "QProgressBar{background:#282830;border:none;border-radius:3px;}"
      "QProgressBar::chunk{background:#C91749;border-radius:3px;}"));
  log_ = text_label(panel, 13, 400, color::kMutedText);
  log_->setObjectName(QStringLiteral("log"));
  log_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Without this, a log line that looks like markup would be rendered as rich text.
  log_->setTextFormat(Qt::PlainText);
  // The horizontal hint is ignored so that a long unwrapped log line cannot widen the window.
  log_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  inner->addWidget(status_);
  inner->addWidget(phase_);
  inner->addWidget(progress_);
  inner->addWidget(log_, 1);
  column->addWidget(panel, 1);

  actions_ = new QWidget(this);
  actions_->setObjectName(QStringLiteral("client-actions"));
  auto* row = new QHBoxLayout(actions_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(rem(0.75));
  column->addWidget(actions_);
}

// The id is captured by value, so the click does not read the button. `action_` is looked up at
// click time, so a handler set after render still takes effect.
void ProvisionalView::add_action(QHBoxLayout* row, Box* button) {
  row->addWidget(button);
  if (!button->isEnabled()) return;
  const QString id = button->objectName();
  connect(button, &QAbstractButton::clicked, this, [this, id] {
    if (action_) action_(id);
  });
}

void ProvisionalView::render(const ProvisionalViewState& s) {
  const int l = s.language;
  status_->setText(s.status.isEmpty() ? pick(l, "Готов к работе", "Ready") : s.status);
  phase_->setText(QStringLiteral("%1 · %2%").arg(s.phase).arg(s.percent));
  progress_->setValue(s.percent);
  const qsizetype first = qMax<qsizetype>(0, s.log.size() - kLogLines);
  log_->setText(s.log.mid(first).join(QLatin1Char('\n')));

  // The cast relies on the constructor having given this widget a QHBoxLayout; the same holds for
  // `actions_`.
  auto* header_row = static_cast<QHBoxLayout*>(header_buttons_->layout());
  clear_layout(header_row);
  add_action(header_row, icon_button(QStringLiteral("minimize"), "minus", ButtonVariant::Subtle));
  add_action(header_row,
             icon_button(QStringLiteral("close"), "close", ButtonVariant::DangerSubtle));

  auto* row = static_cast<QHBoxLayout*>(actions_->layout());
  clear_layout(row);
  // A pending game start blocks the file check and the folder choice but leaves Play enabled; a
  // running job disables all three and enables Pause and Stop.
  const bool busy = s.job_running || s.game_start_pending;
  add_action(row, button(QStringLiteral("home-play"), pick(l, "Играть", "Play"),
                         ButtonVariant::Primary, !s.job_running));
  add_action(row, button(QStringLiteral("home-update"), pick(l, "Проверить файлы", "Check files"),
                         ButtonVariant::Secondary, !busy));
  add_action(row, button(QStringLiteral("home-pause"),
                         s.paused ? pick(l, "Продолжить", "Resume") : pick(l, "Пауза", "Pause"),
                         ButtonVariant::Secondary, s.job_running));
  add_action(row, button(QStringLiteral("home-stop"), pick(l, "Остановить", "Stop"),
                         ButtonVariant::Danger, s.job_running));
  // Pushes the folder button to the right edge; clear_layout removes this stretch too, so
  // stretches do not pile up across renders.
  row->addStretch(1);
  add_action(row, button(QStringLiteral("game-directory"), pick(l, "Папка игры", "Game folder"),
                         ButtonVariant::Secondary, !busy));
}

void ProvisionalView::mousePressEvent(QMouseEvent* event) {
  // The header moves the window: the frame is the window's own.
  if (event->button() == Qt::LeftButton && header_->geometry().contains(event->position().toPoint())) {
    // The window handle is null until the native window exists. The system then carries out the
    // drag, so no move events are tracked here.
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(event);
}

}  // namespace mirval::ui
