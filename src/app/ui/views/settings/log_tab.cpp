/*
 * Keeps a list of row widgets in step with the launcher's operation log without building the list
 * anew. The constructor makes the lasting widgets; render then sets the texts on a language
 * change, remakes the buttons when the log turns empty or stops being empty, and lets sync_rows
 * drop and append rows. Afterwards rows_[i] shows operation_log[i], which the re-translation in
 * render relies on. Going to the newest line is begun by render and finished by the scroll bar's
 * range signal, as the new height is known only after layout; follow_bottom_ links the two.
 */
#include "app/ui/views/settings/log_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/launcher.h"
#include "app/model/translation.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/qt_text.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/settings/settings_parts.h"

namespace mirval::ui {
namespace {


constexpr Rgba kLogArea = rgb(0x101014);

// Levels 1, 2 and 3 give green, amber and red. Level 0 and anything above 3 take the near-white
// default, so an unknown level still makes a visible row.
Rgba level_color(std::uint8_t level) {
  switch (level) {
    case 1: return rgb(0x4CAF50);
    case 2: return rgb(0xFFC107);
    case 3: return rgb(0xF44336);
    default: return rgb(0xFAFAFA);
  }
}

// Translates on display and leaves the entry as it is, so the same line can later be shown in the
// other language.
QString shown_text(const app::LogEntry& entry, launch::Language language) {
  return to_qt(app::translate_log_line(language, entry.text));
}

// The list's content. Its height is the height of its rows wrapped at the viewport's width:
// the scroll area would otherwise make room for the rows' narrowest wrapping, an empty
// stretch below the newest line.
class LogRows : public QWidget {
 public:
  // The parent is the viewport once the scroll area holds this widget; until then its own width
  // serves. The 0 asks for no horizontal room, so rows wrap instead of widening the list. A layout
  // must be installed before this is called.
  QSize minimumSizeHint() const override {
    const int width = parentWidget() ? parentWidget()->width() : this->width();
    return {0, layout()->totalHeightForWidth(width)};
  }
  QSize sizeHint() const override { return minimumSizeHint(); }
};

}  // namespace

QLabel* log_entry_row(const app::LogEntry& entry, launch::Language language) {
  QLabel* row = pages::text_label(shown_text(entry, language), 14, 400, level_color(entry.level));
  row->setObjectName(QStringLiteral("log-entry"));
  row->setWordWrap(true);
  // Ignored across: a long line's text width makes no demand on the list, and the row takes the
  // width it is given.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);  // long lines wrap: the row is as tall as its lines at its width
  row->setSizePolicy(policy);
  row->setProperty("level", entry.level);
  return row;
}

LogTab::LogTab(std::weak_ptr<app::Launcher> context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
  setObjectName(QStringLiteral("settings-log"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  Box* log_card = card();
  log_card->setObjectName(QStringLiteral("log-card"));
  log_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
  column->setSpacing(rem(0.75));
  log_card->row()->addLayout(column);
  outer->addWidget(log_card);
  card_ = log_card;

  toolbar_ = new QWidget;
  toolbar_->setObjectName(QStringLiteral("log-toolbar"));
  auto* toolbar_row = new QHBoxLayout(toolbar_);
  toolbar_row->setContentsMargins(0, 0, 0, 0);
  toolbar_row->setSpacing(rem(0.75));
  // Empty for now: the first render finds language_ unset, counts that as a change and fills in
  // this title and the empty-list text.
  title_ = section_title(QString());
  toolbar_row->addWidget(title_);
  toolbar_row->addStretch(1);
  buttons_ = new QWidget;
  auto* button_row = new QHBoxLayout(buttons_);
  button_row->setContentsMargins(0, 0, 0, 0);
  button_row->setSpacing(rem(0.5));
  toolbar_row->addWidget(buttons_);
  column->addWidget(toolbar_);

  Box* area = pages::panel(QStringLiteral("log-area"), kLogArea, 8);
  area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  scroll_ = pages::vertical_scroll_area(QStringLiteral("log"));
  pages::reach_scroll_by_tab(scroll_);
  auto* content = new LogRows;
  content->setObjectName(QStringLiteral("log-rows"));
  rows_layout_ = new QVBoxLayout(content);
  // The layout must not put size limits on the content; its height comes from the hints of
  // LogRows.
  rows_layout_->setSizeConstraint(QLayout::SetNoConstraint);
  rows_layout_->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
  rows_layout_->setSpacing(rem(0.25));
  empty_ = pages::text_label(QString(), 14, 400, color::kMutedText);
  empty_->setObjectName(QStringLiteral("log-empty"));
  empty_->setWordWrap(true);
  rows_layout_->addWidget(empty_);
  // This stretch has to stay the last item: it keeps a short log at the top, and sync_rows inserts
  // new rows just before it.
  rows_layout_->addStretch(1);
  pages::set_scroll_content(scroll_, content);
  area->row()->addWidget(scroll_);
  column->addWidget(area, 1);

  // A line appended while the list is laid out anew follows the bottom once the new height
  // is known.
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
    // The range also changes when the tab is resized, so the newest line stays in view then too
    // while following is on.
    if (!follow_bottom_) return;
    // setValue does not emit actionTriggered, so this move does not switch following off through
    // the handler below.
    scroll_->verticalScrollBar()->setValue(max);
  });
  // Until the player scrolls on their own.
  connect(scroll_->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int) { follow_bottom_ = false; });
}

void LogTab::render(const app::Launcher& launcher) {
  // Children: the toolbar, then the log's area.
  layout_check::set_layout_check(card_, launcher.ui.check_layout, [](const layout_check::Frame& frame) {
    return layout_check::check_log_tab(frame.children, frame.viewport);
  });
  const bool language_changed = language_ != launcher.language;
  if (language_changed) {
    language_ = launcher.language;
    title_->setText(pick(launcher.language, "Журнал операций", "Operation log"));
    empty_->setText(pick(launcher.language, "Здесь появятся результаты проверок и обновлений.",
                         "Check and update results will appear here."));
    // Forgets the toolbar's state so that render_toolbar remakes the buttons with captions in the
    // new language, even if they stay enabled or disabled as before.
    toolbar_enabled_.reset();
  }
  render_toolbar(launcher);
  sync_rows(launcher);
  if (language_changed) {
    // Must run after sync_rows: only then do both lists have the same length and order. Rows just
    // added are already in the new language, and setting them again changes nothing.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      rows_[i]->setText(shown_text(launcher.operation_log[i], launcher.language));
    }
  }
  empty_->setVisible(launcher.operation_log.empty());
  if (launcher.log_scroll->take_scroll_to_bottom()) {
    follow_bottom_ = true;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Moves to the bottom known now, which is enough if the range does not change. If layout makes
    // the list taller later, the rangeChanged handler moves on to the new bottom.
    bar->setValue(bar->maximum());
  }
}

void LogTab::render_toolbar(const app::Launcher& launcher) {
  const bool enabled = !launcher.operation_log.empty();
  // An unset optional equals neither true nor false, so the first render and the one after a reset
  // get past this line.
  if (toolbar_enabled_ == enabled) return;
  toolbar_enabled_ = enabled;
  auto* row = static_cast<QHBoxLayout*>(buttons_->layout());
  pages::clear_layout(row);
  Box* copy = button(QStringLiteral("copy-log"), pick(launcher.language, "Копировать", "Copy"),
                     ButtonVariant::Secondary, enabled);
  Box* clear = button(QStringLiteral("clear-log"), pick(launcher.language, "Очистить", "Clear"),
                      ButtonVariant::Danger, enabled);
  if (enabled) {
    // Holds a weak pointer, so the button does not keep the launcher alive, and a click after it
    // is gone does nothing.
    connect(copy, &QAbstractButton::clicked, this, [context = context_] {
      if (std::shared_ptr<app::Launcher> self = context.lock()) self->copy_operation_log();
    });
    connect(clear, &QAbstractButton::clicked, this, [context = context_] {
      if (std::shared_ptr<app::Launcher> self = context.lock()) self->clear_operation_log();
    });
  }
  row->addWidget(copy);
  row->addWidget(clear);
}

void LogTab::sync_rows(const app::Launcher& launcher) {
  const std::deque<app::LogEntry>& log = launcher.operation_log;
  // The number of the oldest line still kept: with 1200 lines appended and 1000 kept it is 200.
  // log_appended must not be less than the log's size, as the unsigned difference would wrap
  // round.
  const std::uint64_t first = launcher.log_appended - log.size();
  // Rows of lines the log has dropped go first, from the top.
  while (!rows_.empty() && first_line_ < first) {
    // deleteLater waits for the event loop; hiding takes the row out of the layout's reckoning at
    // once.
    rows_.front()->hide();
    rows_.front()->deleteLater();
    rows_.pop_front();
    ++first_line_;
  }
  // With no rows left, after a clear or when the log has moved past them, numbering starts again
  // at the oldest kept line.
  if (rows_.empty()) first_line_ = first;
  // Then the new lines, each a row of its own, above the closing stretch.
  const std::size_t shown = rows_.size();
  for (std::size_t i = shown; i < log.size(); ++i) {
    QLabel* row = log_entry_row(log[i], launcher.language);
    // count() - 1 is the index of the closing stretch, so the row lands below the older rows and
    // above the stretch.
    rows_layout_->insertWidget(rows_layout_->count() - 1, row);
    rows_.push_back(row);
  }
}

}  // namespace mirval::ui
