// The game-updates cards: header, local date and Markdown blocks drawn as plain text.

#include "app/ui/views/feed/feed_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "app/model/feed.h"
#include "app/model/launcher.h"
#include "app/ui/colors.h"
#include "app/ui/icons.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/qt_text.h"
#include "app/ui/theme.h"
#include "app/ui/views/settings/settings_parts.h"

namespace mirval::ui {
namespace {

// Plain text in its own colour (the list's card around it is a kit box, whose text colour a
// label would otherwise take), wrapped onto as many lines as it needs.
QLabel* plain_label(const QString& text, int pixel_size, int weight, Rgba colour, int line_height) {
  QLabel* label = pages::text_label(text, pixel_size, weight, colour);
  label->setWordWrap(true);
  label->setMinimumHeight(line_height);
  return label;
}

// The card's surface: a 1-pixel separating line at the top unless it is the first card.
class FeedCard : public QWidget {
 public:
  explicit FeedCard(bool first) : first_(first) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    if (first_) return;
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), 1), qcolor(color::kBorder));
  }

 private:
  bool first_;
};

// A body still being rendered: three quiet bars where its first lines will be, as tall as
// three lines of text, so that the card stands as it will once the text is in.
class BodyPlaceholder : public QWidget {
 public:
  BodyPlaceholder() {
    setObjectName(QStringLiteral("game-update-body-pending"));
    setFixedHeight(12 + 3 * 24);
    setMaximumWidth(740);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(color::kMuted));
    constexpr double kShare[] = {1.0, 0.92, 0.6};
    for (int line = 0; line < 3; ++line) {
      painter.drawRoundedRect(QRectF(0, 12 + line * 24 + 7, width() * kShare[line], 10), 5, 5);
    }
  }
};

// The empty state's icon: a rounded 44-pixel box holding a 20-pixel icon.
class IconBox : public QWidget {
 public:
  explicit IconBox(std::string_view icon) : icon_(icon) { setFixedSize(44, 44); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(color::kMuted));
    painter.drawRoundedRect(rect(), 8, 8);
    const QImage image = render_icon(icon_, 20, qcolor(color::kMutedText), devicePixelRatioF());
    painter.drawImage(QRectF(12, 12, 20, 20), image);
  }

 private:
  std::string icon_;
};

}  // namespace

QWidget* render_feed_entry(const feed::Entry& entry, launch::Language language, bool first, FeedLinkOpener open_link,
                           bool check_layout) {
  const app::FeedCardHeader header = app::feed_card_header(entry, language);
  // The feed service renders the bodies of the pages it fetches, after it has sent the page:
  // until a body is done the card shows its entry with a placeholder. An entry from
  // elsewhere (a fixture, the gallery) is rendered here.
  const std::shared_ptr<const feed::EntryRendering> rendering =
      entry.rendering ? entry.rendering : app::render_entry_body(entry);
  const app::UpdateBody& body = rendering->body;
  const std::optional<std::string>& title = rendering->pending ? header.title : body.title;

  auto* card = new FeedCard(first);
  card->setObjectName(QStringLiteral("game-update-%1").arg(entry.id));
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(0);

  if (title || header.version || header.fallback) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    if (title) {
      QLabel* label = plain_label(to_qt(*title), 20, 600, color::kText, 25);
      label->setObjectName(QStringLiteral("game-update-title"));
      row->addWidget(label, 1, Qt::AlignTop);
    }
    if (header.version || header.fallback) {
      auto* badges = new QHBoxLayout;
      badges->setSpacing(8);
      if (header.version) badges->addWidget(badge(to_qt(*header.version), false));
      if (header.fallback) badges->addWidget(badge(QStringLiteral("Russian original"), false));
      row->addLayout(badges);
      if (!title) row->addStretch(1);
    }
    column->addLayout(row);
  }
  QLabel* date = plain_label(to_qt(header.date), 14, 400, color::kMutedText, 20);
  date->setObjectName(QStringLiteral("game-update-date"));
  column->addWidget(date);
  if (rendering->pending) {
    column->addWidget(new BodyPlaceholder);
    return card;
  }
  auto* text = new UpdateBodyView(
      std::shared_ptr<const std::vector<app::UpdateBlock>>(rendering, &rendering->body.blocks), std::move(open_link));
  text->setObjectName(QStringLiteral("game-update-body"));
  column->addWidget(text);
  if (check_layout) {
    // The text layout must put the body's last character inside the height the body took,
    // and the body must end inside the card. The card stands in its list as its own wrapper:
    // the checks run in the card's frame, sharing the cell that carries the body's bottom.
    // The checks judge the body as the player's window lays it out, a slice at a time: its
    // text is judged once every block is laid out, never forced sooner.
    layout_check::attach_layout_check(
        card,
        [text, unsettled = std::make_shared<bool>(false)](const layout_check::Frame& frame) {
          if (text->block_count() > 0 && text->height_settled()) {
            // The text's reach: where it runs as the view scrolls it from its top to its end,
            // the view itself for a body shown whole.
            const std::optional<qreal> top = text->last_character_top();
            layout_check::Rect reach = layout_check::window_bounds(text);
            reach.y -= static_cast<float>(text->scroll_offset());
            reach.height += static_cast<float>(text->scroll_maximum());
            std::optional<float> last_y;
            if (top) last_y = reach.y + static_cast<float>(*top);
            // Once laid out, the body's height must be its text's height at the body's width,
            // or the bound for a longer text, over which the view then scrolls to the end.
            // A frame may be painted while the layouts above the body still answer its new
            // height (the request travels up one layout per turn of the event loop): in such
            // a frame the text may also still run past the body's old bottom. So a frame
            // whose body height differs from the one its text asks for is judged only when
            // the frame before it did too.
            const int wanted = UpdateBodyView::shown_height(*text->text_height());
            const bool differs = std::abs(text->height() - wanted) >= 1;
            const bool judged = !differs || *unsettled;
            *unsettled = differs;
            if (judged) {
              const layout_check::Outcome broken =
                  differs ? layout_check::check_game_update_block(frame.children, last_y, static_cast<float>(wanted))
                          : layout_check::check_game_update_block(layout_check::Bounds(&reach, 1), last_y);
              if (broken) return broken;
            }
          }
          std::optional<float> cell;
          if (layout_check::Outcome broken = layout_check::check_game_update_card(frame.children, cell)) return broken;
          const layout_check::Rect wrapped = layout_check::window_bounds(frame.element);
          return layout_check::check_game_update_wrapper(layout_check::Bounds(&wrapped, 1), cell);
        },
        [text](QWidget*) { return text->isHidden() ? std::vector<QWidget*>{} : std::vector<QWidget*>{text}; });
  }
  return card;
}

FeedCardList::FeedCardList(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

bool FeedCardList::show_entries(const std::vector<feed::Entry>& entries, launch::Language language,
                                FeedLinkOpener open_link, bool check_layout) {
  auto* column = static_cast<QVBoxLayout*>(layout());
  std::unordered_map<std::uint64_t, std::size_t> by_id;
  by_id.reserve(shown_.size());
  for (std::size_t i = 0; i < shown_.size(); ++i) by_id.emplace(shown_[i].entry.id, i);
  std::vector<Shown> next;
  next.reserve(entries.size());
  std::vector<bool> built(entries.size(), false);
  bool changed = entries.size() != shown_.size();
  bool in_order = true;  // the kept cards stand in the order they stood
  std::size_t last_kept = 0;
  bool any_kept = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const feed::Entry& entry = entries[i];
    const auto found = by_id.find(entry.id);
    Shown* kept = found != by_id.end() ? &shown_[found->second] : nullptr;
    if (kept != nullptr && kept->card != nullptr && kept->entry.rendering == entry.rendering &&
        kept->first == (i == 0) && kept->language == language && kept->check_layout == check_layout &&
        kept->entry == entry) {
      in_order = in_order && (!any_kept || found->second > last_kept);
      last_kept = found->second;
      any_kept = true;
      changed = changed || found->second != i;
      next.push_back(std::move(*kept));
      kept->card = nullptr;
    } else {
      next.push_back(Shown{entry, i == 0, language, check_layout,
                           render_feed_entry(entry, language, i == 0, open_link, check_layout)});
      built[i] = true;
      ++built_;
      changed = true;
    }
  }
  for (Shown& old : shown_) {
    if (old.card == nullptr) continue;
    column->removeWidget(old.card);
    old.card->hide();
    old.card->deleteLater();
  }
  shown_ = std::move(next);
  if (!changed) return false;
  // One layout of the list for all the cards put in: a card shown in a laid-out list lays
  // out the list again, so the list's layout rests while they go in and are shown.
  column->setEnabled(false);
  if (!in_order) {
    for (const Shown& s : shown_) column->removeWidget(s.card);
  }
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    QLayoutItem* item = column->itemAt(static_cast<int>(i));
    if (item == nullptr || item->widget() != shown_[i].card) column->insertWidget(static_cast<int>(i), shown_[i].card);
  }
  if (isVisible()) {
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (built[i]) shown_[i].card->show();
    }
  }
  column->setEnabled(true);
  column->activate();
  return true;
}

QWidget* render_feed_empty_state(launch::Language language, bool loaded) {
  const bool english = language == launch::Language::English;
  auto* state = new QWidget;
  state->setObjectName(QStringLiteral("feed-empty"));
  state->setMinimumHeight(208);
  auto* column = new QVBoxLayout(state);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addStretch(1);
  column->addWidget(new IconBox(loaded ? "book-open" : "refresh-cw"), 0, Qt::AlignHCenter);
  const QString text = loaded ? (english ? QStringLiteral("No updates for this server yet")
                                         : QStringLiteral("Пока нет обновлений для этого сервера"))
                              : (english ? QStringLiteral("Loading updates…") : QStringLiteral("Загружаем обновления…"));
  QLabel* label = plain_label(text, 14, 400, color::kMutedText, 20);
  label->setObjectName(QStringLiteral("feed-empty-text"));
  label->setAlignment(Qt::AlignHCenter);
  column->addWidget(label);
  column->addStretch(1);
  return state;
}

}  // namespace mirval::ui
