// The game-updates cards: header, local date and Markdown blocks drawn as plain text.

#include "app/ui/views/feed/feed_cards.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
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
  // The card's own layout has just taken in a change of its parts (delivered to it before the
  // card sees the request): the list measures this card again, and only this one.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) {
      if (auto* list = dynamic_cast<FeedCardList*>(parentWidget())) list->card_changed(this);
    }
    return QWidget::event(event);
  }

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

FeedCardList::FeedCardList(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("game-update-cards")); }

bool FeedCardList::show_entries(const std::vector<feed::Entry>& entries, launch::Language language,
                                FeedLinkOpener open_link, bool check_layout) {
  std::unordered_map<std::uint64_t, std::size_t> by_id;
  by_id.reserve(shown_.size());
  for (std::size_t i = 0; i < shown_.size(); ++i) by_id.emplace(shown_[i].entry.id, i);
  std::vector<Shown> next;
  next.reserve(entries.size());
  std::vector<QWidget*> built;
  std::size_t first_moved = entries.size();  // the first place whose card is not the one it held
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const feed::Entry& entry = entries[i];
    const auto found = by_id.find(entry.id);
    Shown* kept = found != by_id.end() ? &shown_[found->second] : nullptr;
    if (kept != nullptr && kept->card != nullptr && kept->entry.rendering == entry.rendering &&
        kept->first == (i == 0) && kept->language == language && kept->check_layout == check_layout &&
        kept->entry == entry) {
      if (found->second != i) first_moved = std::min(first_moved, i);
      next.push_back(std::move(*kept));
      kept->card = nullptr;
    } else {
      QWidget* card = render_feed_entry(entry, language, i == 0, open_link, check_layout);
      card->setParent(this);
      built.push_back(card);
      ++built_;
      next.push_back(Shown{entry, i == 0, language, check_layout, card});
      first_moved = std::min(first_moved, i);
    }
  }
  bool removed = false;
  for (Shown& old : shown_) {
    if (old.card == nullptr) continue;
    old.card->hide();
    old.card->deleteLater();
    removed = true;
  }
  if (!removed && built.empty() && first_moved == entries.size() && next.size() == shown_.size()) {
    shown_ = std::move(next);
    return false;
  }
  // Cards put in after the last one leave the others where they stand; any other change may
  // have moved any card below the first place it touched.
  walk_all_ = removed || first_moved < shown_.size();
  shown_ = std::move(next);
  index_.clear();
  index_.reserve(shown_.size());
  for (std::size_t i = 0; i < shown_.size(); ++i) index_.emplace(shown_[i].card, i);
  changed_.clear();
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    if (shown_[i].height < 0) changed_.push_back(i);
  }
  if (first_moved < shown_.size() && (changed_.empty() || changed_.front() > first_moved)) {
    changed_.insert(changed_.begin(), first_moved);
  }
  if (isVisible()) {
    for (QWidget* card : built) card->show();
  }
  other_width_ = -1;
  const int before = total_;
  place();
  if (total_ != before) updateGeometry();
  return true;
}

std::vector<QWidget*> FeedCardList::cards() const {
  std::vector<QWidget*> out;
  out.reserve(shown_.size());
  for (const Shown& s : shown_) out.push_back(s.card);
  return out;
}

void FeedCardList::card_changed(const QWidget* card) {
  const auto found = index_.find(card);
  if (found == index_.end()) return;
  changed_.push_back(found->second);
  other_width_ = -1;
  // Delivered now when a layout further in asked for it, else on the next turn.
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

int FeedCardList::measure(const QWidget* card, int width) const {
  ++work_;
  // As a box layout would size the card at that width.
  QWidgetItem item(const_cast<QWidget*>(card));
  const int height = item.hasHeightForWidth() ? item.heightForWidth(width) : item.sizeHint().height();
  return std::max(height, 0);
}

void FeedCardList::place() {
  const bool walk_all = std::exchange(walk_all_, false);
  if (width_ < 0) {
    changed_.clear();
    return;
  }
  if (!changed_.empty() || walk_all) {
    std::ranges::sort(changed_);
    const auto ends = std::ranges::unique(changed_);
    changed_.erase(ends.begin(), ends.end());
    std::size_t next_changed = 0;
    const std::size_t from = walk_all ? 0 : changed_.front();
    int y = from == 0 ? 0 : shown_[from - 1].top + shown_[from - 1].height;
    for (std::size_t i = from; i < shown_.size(); ++i) {
      Shown& s = shown_[i];
      int height = s.height;
      if (next_changed < changed_.size() && changed_[next_changed] == i) {
        ++next_changed;
        height = measure(s.card, width_);
      }
      // Below the last changed card, a card that stays where it stood ends the walk: so do
      // all below it.
      if (!walk_all && next_changed == changed_.size() && height == s.height && y == s.top) break;
      if (height != s.height || y != s.top || s.card->width() != width_) {
        ++work_;
        s.card->setGeometry(0, y, width_, height);
      }
      s.top = y;
      s.height = height;
      y += height;
    }
    changed_.clear();
  }
  total_ = shown_.empty() ? 0 : shown_.back().top + std::max(shown_.back().height, 0);
}

int FeedCardList::heightForWidth(int width) const {
  if (width == width_) return total_;
  // Another width (a resize under way, or a layout's question before the list was placed):
  // every card measured at it once, until a card changes.
  if (width != other_width_) {
    other_heights_.clear();
    other_heights_.reserve(shown_.size());
    other_total_ = 0;
    for (const Shown& s : shown_) {
      other_heights_.push_back(measure(s.card, width));
      other_total_ += other_heights_.back();
    }
    other_width_ = width;
  }
  return other_total_;
}

QSize FeedCardList::sizeHint() const {
  // The width it has, so that a layout's question at the hinted width is the one answered.
  const int width = width_ >= 0 ? width_ : 0;
  return {width, heightForWidth(width)};
}

bool FeedCardList::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    const int before = total_;
    place();
    if (total_ != before) {
      // The cards stand at their new places now: the layouts around the list take its new
      // height before anything is painted, or the cards would run over what follows the list.
      updateGeometry();
      for (QWidget* outer = parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        QCoreApplication::sendPostedEvents(outer, QEvent::LayoutRequest);
        if (outer->isWindow()) break;
      }
    }
    return true;
  }
  return QWidget::event(event);
}

void FeedCardList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (width() == width_) return;
  width_ = width();
  changed_.clear();
  // The heights a layout asked for at this width just before are the ones to take.
  const bool asked = other_width_ == width_ && other_heights_.size() == shown_.size();
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    if (asked) {
      shown_[i].height = other_heights_[i];
    } else {
      changed_.push_back(i);
    }
  }
  other_width_ = -1;
  walk_all_ = true;
  const int before = total_;
  place();
  if (total_ != before) updateGeometry();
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
