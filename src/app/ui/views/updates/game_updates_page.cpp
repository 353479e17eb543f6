#include "app/ui/views/updates/game_updates_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "app/model/launcher.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/show_rebuilt.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/view_support.h"
#include "app/ui/views/settings/settings_parts.h"
#include "app/ui/views/feed/feed_cards.h"
#include "app/ui/views/feed/reading_keys.h"

namespace mirval::ui {
namespace {


constexpr int kColumnMaxWidth = 920;

// The status card's text and whether it offers a retry; nothing while the feed is well.
struct FeedStatus {
  QString text;
  bool retry = false;
  friend bool operator==(const FeedStatus&, const FeedStatus&) = default;
};

std::optional<FeedStatus> feed_status(const app::FeedState& feed, launch::Language l) {
  if (feed.failure) {
    switch (feed.failure->kind) {
      case feed::FeedFailure::Kind::NotFound:
        return FeedStatus{pick(l, "Лента для этого сервера недоступна", "The feed is unavailable for this server"), true};
      case feed::FeedFailure::Kind::Unprocessable:
        return FeedStatus{pick(l, "Сервер отклонил запрос ленты", "The server rejected the feed request"), true};
      case feed::FeedFailure::Kind::RateLimited:
        return FeedStatus{pick(l, "Слишком много запросов. Повторим позже.", "Too many requests. Retrying later."), true};
      case feed::FeedFailure::Kind::Other:
        break;
    }
    return FeedStatus{pick(l, "Не удалось обновить ленту", "Could not refresh the feed"), true};
  }
  if (feed.realtime_lost) return FeedStatus{pick(l, "Восстанавливаем соединение…", "Reconnecting…"), false};
  return std::nullopt;
}

QString show_more_label(const app::FeedState& feed, launch::Language l) {
  if (feed.loading_more) return pick(l, "Загружаем…", "Loading…");
  if (feed.load_more_failed) return pick(l, "Повторить загрузку", "Retry loading");
  return pick(l, "Показать ещё", "Show more");
}

// The show-more row as drawn: its label and whether it takes clicks, or, after a page that
// brought nothing new, the words saying so in the button's place.
struct ShowMore {
  QString label;
  bool enabled = false;
  bool nothing_new = false;
  friend bool operator==(const ShowMore&, const ShowMore&) = default;
};

// The row under the list, held back or not: the button while a cursor is set, whatever the
// last page brought; once paging ends, the words when its last page added nothing, else none.
std::optional<ShowMore> show_more_row(const app::FeedState& feed, launch::Language l) {
  if (feed.next_cursor) return ShowMore{show_more_label(feed, l), !feed.loading_more, false};
  if (feed.nothing_new) return ShowMore{pick(l, "Новых записей нет", "No new entries"), false, true};
  return std::nullopt;
}

// What a part of the page was last drawn from; nothing before its first drawing and after
// a language change.
template <class T>
class Drawn {
 public:
  // Takes `next` and says whether the part must be drawn anew.
  bool update(const T& next) {
    if (valid_ && value_ == next) return false;
    valid_ = true;
    value_ = next;
    return true;
  }
  void forget() { valid_ = false; }

 private:
  bool valid_ = false;
  T value_{};
};

QVBoxLayout* column_layout(QWidget* host) {
  auto* column = new QVBoxLayout(host);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return column;
}

}  // namespace

struct GameUpdatesPage::Parts {
  QWidget* column = nullptr;
  QWidget* entries_column = nullptr;
  QLabel* heading = nullptr;
  QWidget* server_badge_host = nullptr;
  Box* status_card = nullptr;
  QWidget* new_row = nullptr;
  Box* list_card = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* empty_host = nullptr;
  FeedCardList* entries_host = nullptr;
  QWidget* more_host = nullptr;

  std::optional<launch::Language> language;
  std::uint64_t scroll_requests_seen = 0;  // the model's requests to go back to the top
  Drawn<std::optional<FeedStatus>> status_shown;
  Drawn<std::optional<bool>> empty_shown;  // the loaded flag of the empty state shown
  Drawn<std::optional<ShowMore>> more_shown;
};

GameUpdatesPage::GameUpdatesPage(std::weak_ptr<app::Launcher> launcher, QWidget* parent)
    : ModelView(std::move(launcher), parent), parts_(std::make_unique<Parts>()) {
  setObjectName(QStringLiteral("game-updates-page"));
  auto* page_row = new QHBoxLayout(this);
  page_row->setContentsMargins(0, 0, 0, 0);
  page_row->setSpacing(0);
  auto* column_host = new QWidget;
  column_host->setObjectName(QStringLiteral("game-updates-column"));
  column_host->setMaximumWidth(kColumnMaxWidth);
  parts_->column = column_host;
  page_row->addWidget(column_host, 1);
  page_row->addStretch(0);
  auto* column = new QVBoxLayout(column_host);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(rem(0.75));

  auto* heading_row = new QHBoxLayout;
  heading_row->setSpacing(rem(0.75));
  parts_->heading = pages::text_label(QString(), 26, 600, color::kText);
  parts_->heading->setObjectName(QStringLiteral("game-updates-heading"));
  heading_row->addWidget(parts_->heading);
  heading_row->addStretch(1);
  parts_->server_badge_host = new QWidget;
  column_layout(parts_->server_badge_host);
  heading_row->addWidget(parts_->server_badge_host);
  column->addLayout(heading_row);

  parts_->status_card = card();
  parts_->status_card->setObjectName(QStringLiteral("feed-status"));
  parts_->status_card->row()->setContentsMargins(rem(1), rem(0.5), rem(1), rem(0.5));
  parts_->status_card->row()->setSpacing(rem(0.75));
  parts_->status_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  parts_->status_card->hide();
  column->addWidget(parts_->status_card);

  parts_->new_row = new QWidget;
  parts_->new_row->setObjectName(QStringLiteral("feed-new-row"));
  auto* new_layout = new QHBoxLayout(parts_->new_row);
  new_layout->setContentsMargins(0, 0, 0, 0);
  parts_->new_row->hide();
  column->addWidget(parts_->new_row);

  parts_->list_card = card();
  parts_->list_card->setObjectName(QStringLiteral("game-updates-list"));
  parts_->list_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  parts_->scroll = pages::vertical_scroll_area(QStringLiteral("game-update-entries"));
  new PageReader(parts_->scroll);
  auto* entries_column = new QWidget;
  entries_column->setObjectName(QStringLiteral("game-update-column"));
  parts_->entries_column = entries_column;
  QVBoxLayout* entries_layout = column_layout(entries_column);
  entries_layout->setContentsMargins(0, 0, 16, 0);
  parts_->empty_host = new QWidget;
  column_layout(parts_->empty_host);
  parts_->entries_host = new FeedCardList;
  parts_->more_host = new QWidget;
  column_layout(parts_->more_host);
  entries_layout->addWidget(parts_->empty_host);
  entries_layout->addWidget(parts_->entries_host);
  entries_layout->addWidget(parts_->more_host);
  entries_layout->addStretch(1);
  pages::set_scroll_content(parts_->scroll, entries_column);
  parts_->list_card->row()->addWidget(parts_->scroll);
  column->addWidget(parts_->list_card, 1);
  column->addStretch(0);
}

GameUpdatesPage::~GameUpdatesPage() = default;

void GameUpdatesPage::render(const app::Launcher& launcher) {
  const std::shared_ptr<app::Launcher> self = this->launcher();
  const std::weak_ptr<app::Launcher> context = self ? self->weak() : std::weak_ptr<app::Launcher>();
  const app::FeedState& feed = launcher.feed;
  const launch::Language l = launcher.language;
  Parts& p = *parts_;

  // The column's first child (the heading) starts below the page's header; the list's
  // blocks (empty state, cards, show-more row) stand one below the other.
  layout_check::set_layout_check(p.column, launcher.ui.check_layout, [](const layout_check::Frame& frame) {
    return layout_check::check_game_updates_column(frame.children);
  });
  layout_check::set_layout_check(
      p.entries_column, launcher.ui.check_layout,
      [](const layout_check::Frame& frame) { return layout_check::check_feed_list(frame.children); },
      [empty = p.empty_host, cards = p.entries_host, more = p.more_host](QWidget*) {
        std::vector<QWidget*> blocks = layout_check::layout_children(empty);
        std::ranges::copy(cards->placed_cards(), std::back_inserter(blocks));
        std::ranges::copy(layout_check::layout_children(more), std::back_inserter(blocks));
        return blocks;
      });

  if (p.language != l) {
    p.language = l;
    p.heading->setText(pick(l, "Обновления игры", "Game updates"));
    pages::clear_layout(p.server_badge_host->layout());
    p.server_badge_host->layout()->addWidget(badge(pick(l, "Соррел x3", "Sorrel x3"), false));
    pages::clear_layout(p.new_row->layout());
    Box* show_new = button(QStringLiteral("feed-new"), pick(l, "Новые записи", "New entries"), ButtonVariant::Tonal, true);
    on_click(show_new, context, [](app::Launcher& launcher) { launcher.mark_visible_feed_read(); });
    show_new->reach_by_tab();
    p.new_row->layout()->addWidget(show_new);
    static_cast<QHBoxLayout*>(p.new_row->layout())->addStretch(1);
    show_rebuilt(p.new_row);
    // Every text below is in the old language: draw it anew.
    p.status_shown.forget();
    p.empty_shown.forget();
    p.more_shown.forget();
  }

  std::optional<FeedStatus> status = feed_status(feed, l);
  if (p.status_shown.update(status)) {
    pages::clear_layout(p.status_card->row());
    if (status) {
      QLabel* text = pages::text_label(status->text, 14, 400, color::kMutedText);
      text->setObjectName(QStringLiteral("feed-status-text"));
      text->setMinimumWidth(0);
      text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      p.status_card->row()->addWidget(text, 1);
      if (status->retry) {
        Box* retry = button(QStringLiteral("feed-retry"), pick(l, "Повторить", "Retry"), ButtonVariant::Secondary, true);
        on_click(retry, context, [](app::Launcher& launcher) { launcher.request_feed_page(false); });
        retry->reach_by_tab();
        p.status_card->row()->addWidget(retry);
      }
    }
    p.status_card->setVisible(status.has_value());
    show_rebuilt(p.status_card);
  }

  p.new_row->setVisible(feed.frozen);

  const std::vector<feed::Entry>& shown = feed.frozen ? feed.frozen_entries : feed.entries;
  // Hidden only while a first-page failure stands before any page arrived and nothing is
  // cached: the status card then stands alone.
  p.list_card->setVisible(!shown.empty() || !feed.failure || feed.loaded);

  std::optional<bool> empty;
  if (shown.empty() && !feed.frozen && (!feed.failure || feed.loaded)) empty = feed.loaded;
  if (p.empty_shown.update(empty)) {
    pages::clear_layout(p.empty_host->layout());
    if (empty) p.empty_host->layout()->addWidget(render_feed_empty_state(l, *empty));
    show_rebuilt(p.empty_host);
  }

  // The cards of entries that came, went or changed; those of the others stay as they are.
  const FeedLinkOpener open_link = [context](const std::string& target) {
    if (std::shared_ptr<app::Launcher> held = context.lock()) held->open_external_link(target);
  };
  // The list shows the cards it builds itself: a walk over every card would cost "show more"
  // the length of the list.
  if (p.entries_host->show_entries(shown, l, open_link, launcher.ui.check_layout)) lay_out_now(p.entries_host);

  const std::optional<ShowMore> more = show_more_row(feed, l);
  if (p.more_shown.update(more)) {
    pages::clear_layout(p.more_host->layout());
    if (more) {
      auto* row = new QWidget;
      row->setObjectName(QStringLiteral("feed-more-row"));
      auto* row_layout = new QVBoxLayout(row);
      row_layout->setContentsMargins(0, 0, 0, 0);
      row_layout->setSpacing(0);
      row_layout->addWidget(pages::rule(QStringLiteral("feed-more-rule")));
      auto* centre = new QHBoxLayout;
      centre->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
      centre->addStretch(1);
      if (more->nothing_new) {
        QLabel* none = pages::text_label(more->label, 14, 400, color::kMutedText);
        none->setObjectName(QStringLiteral("feed-more-none"));
        centre->addWidget(none);
      } else {
        Box* show_more = button(QStringLiteral("feed-more"), more->label, ButtonVariant::Secondary, more->enabled);
        if (more->enabled) on_click(show_more, context, [](app::Launcher& launcher) { launcher.request_feed_page(true); });
        show_more->reach_by_tab();
        centre->addWidget(show_more);
      }
      centre->addStretch(1);
      row_layout->addLayout(centre);
      p.more_host->layout()->addWidget(row);
    }
    show_rebuilt(p.more_host);
  }

  // Tab reaches the page's controls in reading order, whenever each was built; the cards'
  // links stand in the list's place.
  QWidget* before = nullptr;
  for (const char* id : {"feed-retry", "feed-new", "game-update-cards", "feed-more"}) {
    QWidget* control = p.column->findChild<QWidget*>(QString::fromLatin1(id));
    if (control == nullptr || control->isHidden()) continue;
    if (before != nullptr) QWidget::setTabOrder(before, control);
    before = control;
  }

  if (feed.scroll->top_requests() != p.scroll_requests_seen) {
    p.scroll_requests_seen = feed.scroll->top_requests();
    p.scroll->verticalScrollBar()->setValue(0);
  }
}

}  // namespace mirval::ui
