// The game-updates cards: header, local date and Markdown blocks drawn as plain text.

#include "app/ui/views/feed/feed_cards.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/model/feed.h"
#include "app/model/launcher.h"
#include "app/ui/colors.h"
#include "app/ui/icons.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/qt_text.h"
#include "app/ui/theme.h"
#include "app/ui/views/settings/settings_parts.h"
#include "core/feed/id_places.h"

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

namespace {

// The cards near the view: those within a view height above and below it.
constexpr int kNearViews = 1;
// An idle slice measures and places at most this many cards, and stops after this long.
constexpr std::size_t kSliceCards = 4;
constexpr qint64 kSettleSliceMs = 8;
// An idle slice takes down at most this many cards of entries no longer listed.
constexpr std::size_t kSliceLeaving = 8;
// A card's margins at the sides, and the widest its body's text stands.
constexpr int kCardSides = 48;
constexpr int kBodyWidest = 740;

int text_width_at(int width) { return std::clamp(width - kCardSides, 1, kBodyWidest); }

// The C library (glibc) sets the small blocks freed since it last tidied its heap aside, and
// tidies all of them in whichever later call first wants a large block or frees one: after
// hundreds of cards taken down a slice at a time, with nothing between the slices that asks
// for a large block, that was one event of 10-15 ms at 800 cards. Tidied after each slice,
// an event tidies what one slice gave back.
void tidy_freed_blocks() {
#if defined(__GLIBC__)
  // Every mallopt call tidies the heap first; the value set is the library's default.
  mallopt(M_MXFAST, 64 * static_cast<int>(sizeof(std::size_t)) / 4);
#endif
}

}  // namespace

FeedCardList::FeedCardList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("game-update-cards"));
  // Its place in the window's Tab order is that of its links; it hands the keys on at once.
  setFocusPolicy(Qt::TabFocus);
  sweep_timer_ = new QTimer(this);
  sweep_timer_->setSingleShot(true);
  sweep_timer_->setInterval(0);
  QObject::connect(sweep_timer_, &QTimer::timeout, this, [this] { sweep(); });
  // Told after the widget that takes the keys heard of it: while the list hears, this still
  // names the widget that had them.
  keys_were_at_ = QApplication::focusWidget();
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keys_were_at_ = now; });
}

bool FeedCardList::keeps(const Shown& shown, const feed::Entry& entry, bool first, launch::Language language,
                         bool check_layout) const {
  if (shown.card == nullptr || shown.first != first || shown.language != language ||
      shown.check_layout != check_layout || shown.entry.rendering != entry.rendering) {
    return false;
  }
  // Under one rendering an entry's body is the one the card shows (a rendering is shared only
  // between entries of one id with equal bodies): no body is read again on a redraw.
  if (shown.entry.rendering != nullptr) return equal_but_body(shown.entry, entry);
  ++bodies_read_;
  return shown.entry == entry;
}

bool FeedCardList::show_entries(const std::vector<feed::Entry>& entries, launch::Language language,
                                FeedLinkOpener open_link, bool check_layout) {
  // The cards from the top that stay where they are, unchanged, stay untouched; only the rest
  // is matched by id. "Show more" or a body rendered at the end costs the cards it touches,
  // not the list above them.
  std::size_t same = 0;
  const std::size_t common = std::min(shown_.size(), entries.size());
  while (same < common && keeps(shown_[same], entries[same], same == 0, language, check_layout)) ++same;
  if (same == shown_.size() && same == entries.size()) return false;

  // The card read, by its entry: found again in the new list, it keeps its place in the window.
  std::optional<std::uint64_t> anchor_id;
  if (anchor_ && anchor_->index < shown_.size()) anchor_id = shown_[anchor_->index].entry.id;
  const std::size_t old_size = shown_.size();
  std::vector<bool> was_changed(old_size - same, false);  // the cards after the run marked to measure
  for (const std::size_t i : changed_) {
    if (i >= same && i < old_size) was_changed[i - same] = true;
  }
  std::erase_if(changed_, [same](std::size_t i) { return i >= same; });
  std::vector<feed::IdPlaces::Place> old_places;
  old_places.reserve(old_size - same);
  for (std::size_t i = same; i < old_size; ++i) {
    old_places.emplace_back(shown_[i].entry.id, i);
    index_.erase(shown_[i].card);
  }
  const feed::IdPlaces by_id(std::move(old_places));
  std::vector<Shown> next;  // the cards after the run, in their new order
  next.reserve(entries.size() - same);
  std::vector<QWidget*> built;
  std::size_t first_moved = entries.size();  // the first place whose card is not the one it held
  for (std::size_t i = same; i < entries.size(); ++i) {
    const feed::Entry& entry = entries[i];
    const std::optional<std::size_t> found = by_id.find(entry.id);
    Shown* kept = found ? &shown_[*found] : nullptr;
    if (kept != nullptr && keeps(*kept, entry, i == 0, language, check_layout)) {
      if (*found != i) first_moved = std::min(first_moved, i);
      if (was_changed[*found - same]) changed_.push_back(i);
      next.push_back(std::move(*kept));
      kept->card = nullptr;
    } else {
      QWidget* card = render_feed_entry(entry, language, i == 0, open_link, check_layout);
      card->setParent(this);
      built.push_back(card);
      ++built_;
      Shown made;
      made.entry = entry;
      made.first = i == 0;
      made.language = language;
      made.check_layout = check_layout;
      made.card = card;
      made.body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
      made.at = card->geometry();
      if (made.body != nullptr) made.body->follow_from(card);
      next.push_back(std::move(made));
      first_moved = std::min(first_moved, i);
    }
  }
  const std::size_t already_leaving = leaving_.size();
  std::vector<QRect> left_at;  // where each card that leaves stands
  for (std::size_t i = same; i < old_size; ++i) {
    Shown& old = shown_[i];
    if (old.card == nullptr) continue;
    leaving_.push_back(old.card);
    left_at.push_back(old.at);
  }
  const bool removed = leaving_.size() > already_leaving;
  // Cards put in after the last one leave the others where they stand; any other change may
  // have moved any card below the first place it touched.
  walk_all_ = removed || first_moved < old_size;
  shown_.resize(same);
  shown_.insert(shown_.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
  for (std::size_t i = same; i < shown_.size(); ++i) {
    index_.emplace(shown_[i].card, i);
    if (shown_[i].height < 0) changed_.push_back(i);
  }
  if (first_moved < shown_.size()) changed_.push_back(first_moved);
  sweep_ = std::min(sweep_, first_moved);
  band_ = {0, 0};
  if (anchor_id && anchor_->index >= same) {
    const auto found = std::ranges::find_if(shown_.begin() + static_cast<std::ptrdiff_t>(same), shown_.end(),
                                            [&](const Shown& s) { return s.entry.id == *anchor_id; });
    if (found != shown_.end()) {
      anchor_->index = static_cast<std::size_t>(found - shown_.begin());
    } else {
      anchor_.reset();
    }
  }
  keep_anchor_ = anchor_.has_value();
  if (isVisible()) {
    for (QWidget* card : built) card->show();
  }
  const int before = total_;
  place();
  // The scroll that keeps the place is made now, before anything else scrolls the page (the
  // "Новые записи" button's scroll to the top comes right after).
  if (total_ != before || wanted_view_top_) take_new_height();
  // The cards that leave: at once those the player could see, in the list as it now stands or
  // in the view as it stood; the others wait for the idle slices, under another name.
  const std::optional<QRect> seen = view();
  const QRect list(0, 0, std::max(width_, 1), total_);
  std::size_t kept = already_leaving;
  for (std::size_t i = already_leaving; i < leaving_.size(); ++i) {
    QWidget* card = leaving_[i];
    const QRect& at = left_at[i - already_leaving];
    if (at.intersects(list) || (seen && at.intersects(*seen))) {
      ++work_;
      card->hide();
      card->deleteLater();
    } else {
      card->setObjectName(QStringLiteral("game-update-leaving"));
      leaving_[kept++] = card;
    }
  }
  leaving_.resize(kept);
  if (!leaving_.empty()) schedule_sweep();
  return true;
}

std::vector<QWidget*> FeedCardList::cards() const {
  std::vector<QWidget*> out;
  out.reserve(shown_.size());
  for (const Shown& s : shown_) out.push_back(s.card);
  return out;
}

std::vector<QWidget*> FeedCardList::placed_cards() const {
  std::vector<QWidget*> out;
  for (const Shown& s : shown_) {
    if (stands(s)) out.push_back(s.card);
  }
  return out;
}

bool FeedCardList::settled() const { return leaving_.empty() && placed(); }

bool FeedCardList::placed() const {
  return std::ranges::all_of(shown_, [this](const Shown& s) { return stands(s); });
}

void FeedCardList::card_changed(const QWidget* card) {
  const auto found = index_.find(card);
  if (found == index_.end()) return;
  // Its last measure no longer holds at any width: a card standing at another width than the
  // list's is measured when its turn comes, and a return to the width it was measured at
  // (before the list heard the change, or after) must not take the old measure back as exact.
  shown_[found->second].base_holds = false;
  changed_.push_back(found->second);
  keep_anchor_ = true;
  // Delivered now when a layout further in asked for it, else on the next turn.
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

bool FeedCardList::stands(const Shown& s) const { return s.exact && s.at == QRect(0, s.top, width_, s.height); }

void FeedCardList::put(Shown& s, const QRect& where) {
  ++work_;
  s.card->setGeometry(where);
  s.at = s.card->geometry();
}

int FeedCardList::measure(const QWidget* card, int width) const {
  ++work_;
  // As a box layout would size the card at that width.
  QWidgetItem item(const_cast<QWidget*>(card));
  const int height = item.hasHeightForWidth() ? item.heightForWidth(width) : item.sizeHint().height();
  return std::max(height, 0);
}

int FeedCardList::estimate(const Shown& s, int width) const {
  if (s.base_width == width) return s.base_height;
  // The text takes as many more lines as its width shrinks.
  const double scale = static_cast<double>(text_width_at(s.base_width)) / text_width_at(width);
  return std::max(1, static_cast<int>(std::lround(s.base_height * scale)));
}

void FeedCardList::take_measure(Shown& s) {
  s.height = measure(s.card, width_);
  s.exact = true;
  s.base_height = s.height;
  s.base_width = width_;
  s.base_holds = true;
}

std::optional<QRect> FeedCardList::view() const {
  if (page_ == nullptr || !page_->viewport()->isAncestorOf(this)) return std::nullopt;
  return QRect(mapFrom(page_->viewport(), QPoint(0, 0)), page_->viewport()->size());
}

std::optional<int> FeedCardList::view_in_window() const {
  if (page_ == nullptr) return std::nullopt;
  return page_->viewport()->mapTo(window(), QPoint(0, 0)).y();
}

std::optional<FeedCardList::Anchor> FeedCardList::anchor_at(int view_top) const {
  const std::optional<int> window_top = view_in_window();
  if (!window_top) return std::nullopt;
  const auto [begin, end] = cards_between(view_top, view_top + 1);
  if (begin == end || shown_[begin].height <= 0) return std::nullopt;
  const Shown& s = shown_[begin];
  return Anchor{begin, static_cast<double>(view_top - s.top) / s.height, view_top, *window_top};
}

std::pair<std::size_t, std::size_t> FeedCardList::cards_between(int top, int bottom) const {
  const auto first = std::ranges::partition_point(shown_, [top](const Shown& s) { return s.top + s.height <= top; });
  const auto last = std::ranges::partition_point(first, shown_.end(), [bottom](const Shown& s) { return s.top < bottom; });
  return {static_cast<std::size_t>(first - shown_.begin()), static_cast<std::size_t>(last - shown_.begin())};
}

void FeedCardList::retop(std::size_t from) {
  int y = from == 0 ? 0 : shown_[from - 1].top + shown_[from - 1].height;
  for (std::size_t i = from; i < shown_.size(); ++i) {
    shown_[i].top = y;
    y += shown_[i].height;
  }
  total_ = y;
}

void FeedCardList::place(std::size_t extra, const QElapsedTimer* slice) {
  const bool walk_all = std::exchange(walk_all_, false);
  const bool keep_anchor = std::exchange(keep_anchor_, false);
  if (width_ < 0 || shown_.empty()) {
    changed_.clear();
    total_ = 0;
    return;
  }
  const bool was_placing = std::exchange(placing_, true);
  const std::optional<QRect> seen = view();
  const std::optional<int> window_top = view_in_window();
  const bool anchored = keep_anchor && seen && window_top && anchor_;
  const Anchor anchor = anchored ? *anchor_ : Anchor{};

  // The cards whose own layout changed count as not measured: those near the view are
  // measured below with the rest of them, any other when an idle slice comes to it. Measured
  // here, a change that reached many cards far from the view at once (34 cards in one event
  // at 800 cards, after a resize) cost the list each of them in one event.
  std::ranges::sort(changed_);
  const auto ends = std::ranges::unique(changed_);
  changed_.erase(ends.begin(), ends.end());
  std::size_t from = walk_all ? 0 : shown_.size();
  std::vector<std::size_t> measured;
  for (const std::size_t i : changed_) {
    Shown& s = shown_[i];
    if (s.height < 0) {
      take_measure(s);
      measured.push_back(i);
    } else {
      s.exact = false;
    }
    from = std::min(from, i);
  }
  changed_.clear();
  // The sweep goes on from where it stands: a card it passed that changed waits for its next
  // pass, which starts from the top once it has gone past the last card with any card not
  // standing (`sweep`). Only the order the idle slices take differs; the view's cards are
  // placed below whatever the sweep's place.
  if (from < shown_.size()) retop(from);

  // The view's top in the list, keeping the anchor's point where it stood in the window.
  auto view_top = [&]() -> std::optional<int> {
    if (!seen) return std::nullopt;
    // A scroll not yet made to keep the anchor counts as made.
    if (!anchored || anchor.index >= shown_.size()) return wanted_view_top_.value_or(seen->top());
    const Shown& a = shown_[anchor.index];
    return a.top + static_cast<int>(std::lround(anchor.share * a.height)) - (anchor.window_top - *window_top);
  };
  // The cards in and near the view, measured at the list's width; without a page, every card.
  std::pair<std::size_t, std::size_t> band{0, shown_.size()};
  for (int round = 0; round < 64; ++round) {
    if (const std::optional<int> top = view_top()) {
      const int reach = kNearViews * seen->height();
      band = cards_between(*top - reach, *top + seen->height() + reach);
    }
    std::size_t first_measured = shown_.size();
    for (std::size_t i = band.first; i < band.second; ++i) {
      if (shown_[i].exact) continue;
      take_measure(shown_[i]);
      first_measured = std::min(first_measured, i);
    }
    if (first_measured == shown_.size()) break;
    retop(first_measured);
  }
  // Idle slices: a few more from the top down, each measured and placed, while the slice's
  // time lasts. The cards near the view follow below once for all of them.
  while (extra > 0 && sweep_ < shown_.size() && (slice == nullptr || !slice->hasExpired(kSettleSliceMs))) {
    Shown& s = shown_[sweep_];
    if (!stands(s)) {
      if (!s.exact) {
        take_measure(s);
        retop(sweep_);
      }
      put(s, QRect(0, s.top, width_, s.height));
      --extra;
    }
    ++sweep_;
  }

  // Widgets: those near the view where they belong; any other that stands at an old place
  // in the view is moved clear of it, keeping its size.
  const std::optional<int> top = view_top();
  auto place_card = [&](Shown& s) {
    if (s.at != QRect(0, s.top, width_, s.height)) put(s, QRect(0, s.top, width_, s.height));
  };
  for (const std::size_t i : measured) place_card(shown_[i]);
  for (std::size_t i = band.first; i < band.second; ++i) place_card(shown_[i]);
  if (top) {
    const QRect shows(0, *top, std::max(width_, 1), seen->height());
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (i >= band.first && i < band.second) continue;
      Shown& s = shown_[i];
      if (!s.at.intersects(shows)) continue;
      // Above the view its bottom meets its place's bottom, below it its top meets its top.
      put(s, QRect(QPoint(0, i < band.first ? s.top + s.height - s.at.height() : s.top), s.at.size()));
    }
  }
  if (top && *top != seen->top()) {
    wanted_view_top_ = *top;
    wanted_window_top_ = window_top.value_or(0);
  } else {
    wanted_view_top_.reset();
  }
  band_ = band;
  if (!placed()) schedule_sweep();
  placing_ = was_placing;
  if (seen && top) anchor_ = anchor_at(*top);
  bars_follow(band);
}

int FeedCardList::heightForWidth(int width) const {
  if (width == width_) return total_;
  // Another width (a resize under way): the measured heights scaled to it, nothing measured.
  int total = 0;
  for (const Shown& s : shown_) total += s.height < 0 ? 0 : estimate(s, width);
  return total;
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
    if (total_ != before || wanted_view_top_) take_new_height();
    return true;
  }
  return QWidget::event(event);
}

void FeedCardList::take_new_height() {
  // The cards stand at their new places now: the layouts around the list take its new
  // height before anything is painted, or the cards would run over what follows the list;
  // then the page scrolls to keep what the player reads in place.
  updateGeometry();
  for (QWidget* outer = parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    QCoreApplication::sendPostedEvents(outer, QEvent::LayoutRequest);
    if (outer->isWindow()) break;
  }
  follow_page();
}

void FeedCardList::follow_page() {
  std::optional<int> wanted = std::exchange(wanted_view_top_, std::nullopt);
  const std::optional<QRect> seen = view();
  const std::optional<int> window_top = view_in_window();
  if (!wanted || !seen || !window_top) return;
  // The view moved in the window since the scroll was planned (a row shown or hidden above it
  // as the list took its height): the page follows, so that what it shows stays in place.
  *wanted += *window_top - wanted_window_top_;
  if (*wanted == seen->top()) return;
  const bool was_placing = std::exchange(placing_, true);
  QScrollBar* bar = page_->verticalScrollBar();
  bar->setValue(bar->value() + *wanted - seen->top());
  placing_ = was_placing;
  bars_follow(band_);
}

bool FeedCardList::eventFilter(QObject* watched, QEvent* event) {
  if (page_ != nullptr && watched == page_->viewport() && event->type() == QEvent::Resize) scrolled();
  return QWidget::eventFilter(watched, event);
}

void FeedCardList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QAbstractScrollArea* page = nullptr;
  for (QWidget* outer = parentWidget(); outer != nullptr && page == nullptr; outer = outer->parentWidget()) {
    page = qobject_cast<QAbstractScrollArea*>(outer);
  }
  if (page == page_) return;
  if (page_ != nullptr) {
    page_->viewport()->removeEventFilter(this);
    QObject::disconnect(page_->verticalScrollBar(), nullptr, this, nullptr);
  }
  page_ = page;
  if (page_ == nullptr) return;
  page_->viewport()->installEventFilter(this);
  QObject::connect(page_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scrolled(); });
  scrolled();
}

void FeedCardList::scrolled() {
  const std::optional<QRect> seen = view();
  // While the page is still to scroll to keep the anchor, the scroll to come counts.
  if (placing_ || !seen || width_ < 0 || wanted_view_top_) return;
  if (anchor_ && anchor_->view_top == seen->top() && view_in_window() != anchor_->window_top) {
    // The view moved in the window, the page within it did not (a row shown or hidden above
    // it): the page scrolls as far at once, so that the place read stays where it stands.
    const bool was_placing = std::exchange(placing_, true);
    QScrollBar* bar = page_->verticalScrollBar();
    bar->setValue(bar->value() + *view_in_window() - anchor_->window_top);
    placing_ = was_placing;
    // Taken anew where the page now stands (at its top or end it may not have gone as far).
    anchor_ = anchor_at(view()->top());
    return scrolled();
  }
  anchor_ = anchor_at(seen->top());
  const int reach = kNearViews * seen->height();
  const auto band = cards_between(seen->top() - reach, seen->bottom() + 1 + reach);
  bool behind = false;
  for (std::size_t i = band.first; i < band.second && !behind; ++i) {
    const Shown& s = shown_[i];
    behind = !stands(s);
  }
  if (!behind) {
    // The bodies that were near the view and those that are now follow the page; no other.
    bars_follow(band_);
    bars_follow(band);
    band_ = band;
    return;
  }
  // Cards come near the view at an old width: placed now, what the player reads kept in place.
  keep_anchor_ = true;
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest), Qt::HighEventPriority);
}

void FeedCardList::bars_follow(std::pair<std::size_t, std::size_t> band) {
  const std::size_t end = std::min(band.second, shown_.size());
  for (std::size_t i = band.first; i < end; ++i) {
    if (shown_[i].body != nullptr) shown_[i].body->follow_surroundings();
  }
}

void FeedCardList::schedule_sweep() {
  if (!sweep_timer_->isActive()) sweep_timer_->start();
}

void FeedCardList::sweep() {
  QElapsedTimer clock;
  clock.start();
  const int before = total_;
  keep_anchor_ = true;
  // Cards that leave, out of sight: taken down a few at a time, here, so that their memory
  // goes back within this slice (none of them is under way: the player saw none of them,
  // and the window runs no nested event loop).
  if (!leaving_.empty()) {
    for (std::size_t n = 0; n < kSliceLeaving && !leaving_.empty() && clock.elapsed() < kSettleSliceMs; ++n) {
      ++work_;
      leaving_.back()->hide();
      delete leaving_.back();
      leaving_.pop_back();
    }
    tidy_freed_blocks();
  }
  // A few cards until the slice's count or time is spent, the cards near the view moved once
  // after them: moved after each card, a slice cost as many moves of those as it had cards.
  if (sweep_ < shown_.size() && !clock.hasExpired(kSettleSliceMs)) {
    keep_anchor_ = true;
    place(kSliceCards, &clock);
  }
  if (sweep_ >= shown_.size() && !placed()) sweep_ = 0;
  if (total_ != before || wanted_view_top_) take_new_height();
  if (!settled()) schedule_sweep();
}

void FeedCardList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (width() == width_) return;
  width_ = width();
  changed_.clear();
  // Every card counts with its height scaled to the new width until it is measured at it;
  // one never measured (the list's first width) is measured now.
  std::vector<std::size_t> first;
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    Shown& s = shown_[i];
    if (s.height < 0) {
      take_measure(s);
      first.push_back(i);
      continue;
    }
    s.height = estimate(s, width_);
    s.exact = s.base_holds && s.base_width == width_;
  }
  retop(0);
  for (const std::size_t i : first) put(shown_[i], QRect(0, shown_[i].top, width_, shown_[i].height));
  sweep_ = 0;
  keep_anchor_ = true;
  const int before = total_;
  place();
  if (total_ != before) updateGeometry();
  // The page scrolls to keep the reader's card once it has taken the list's new height.
  if (wanted_view_top_) QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

bool FeedCardList::focusNextPrevChild(bool next) {
  auto* body = dynamic_cast<UpdateBodyView*>(QApplication::focusWidget());
  const auto found = body != nullptr && isAncestorOf(body) ? index_.find(body->parentWidget()) : index_.end();
  if (found == index_.end()) return QWidget::focusNextPrevChild(next);
  // On from the link that has the keys, or from the place clicked in the article (its start).
  if ((next || body->link_marked() || body->placed_by_press()) && body->mark_next_link(next)) {
    bring_to_view(*body);
    return true;
  }
  body->unmark_link();
  const std::size_t at = found->second;
  if (next) {
    pass_keys(at + 1, true);
  } else if (at > 0) {
    pass_keys(at - 1, false);
  } else {
    leave(false);
  }
  return true;
}

void FeedCardList::focusInEvent(QFocusEvent* event) {
  // Tab came to the list from a control before it (Shift+Tab from one after it): its first
  // link (its last) takes the keys. The list itself keeps them for no longer than that.
  if (event->reason() != Qt::TabFocusReason && event->reason() != Qt::BacktabFocusReason) return;
  // The toolkit's own step on from a control hidden or disabled while it had the keys comes
  // with the Tab reason too: no player's Tab, so no link is marked and the page stays; the
  // keys read the page.
  if (keys_were_at_ != nullptr && (!keys_were_at_->isVisible() || !keys_were_at_->isEnabled())) {
    if (page_ != nullptr) {
      page_->setFocus(Qt::OtherFocusReason);
    } else {
      window()->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  const bool forward = event->reason() == Qt::TabFocusReason;
  if (shown_.empty()) {
    leave(forward);
  } else {
    pass_keys(forward ? 0 : shown_.size() - 1, forward);
  }
}

void FeedCardList::pass_keys(std::size_t from, bool forward) {
  for (std::size_t i = from; i < shown_.size(); forward ? ++i : --i) {
    UpdateBodyView* body = shown_[i].body;
    if (body == nullptr || !body->has_links()) continue;
    body->unmark_link();
    if (!body->mark_next_link(forward)) continue;
    body->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    bring_to_view(*body);
    return;
  }
  leave(forward);
}

void FeedCardList::leave(bool forward) {
  // The toolkit's own step, from the list's place in the order: its cards are passed by.
  for (QWidget* next = forward ? nextInFocusChain() : previousInFocusChain(); next != nullptr && next != this;
       next = forward ? next->nextInFocusChain() : next->previousInFocusChain()) {
    if (isAncestorOf(next) || next->window() != window()) continue;
    const QWidget* taker = next;
    while (taker->focusProxy() != nullptr) taker = taker->focusProxy();
    if ((taker->focusPolicy() & Qt::TabFocus) != Qt::TabFocus || !taker->isEnabled() || !next->isVisible() ||
        !next->isEnabled()) {
      continue;
    }
    next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return;
  }
  // Nothing else takes them: the window does, and its keys read the page.
  window()->setFocus(Qt::OtherFocusReason);
}

void FeedCardList::bring_to_view(UpdateBodyView& body) {
  const auto found = index_.find(body.parentWidget());
  if (found == index_.end() || width_ < 0) return;
  const std::size_t index = found->second;
  // A card waiting for its turn at the list's width stands clear of the view: placed now.
  if (!stands(shown_[index])) {
    Shown& s = shown_[index];
    if (!s.exact) {
      take_measure(s);
      retop(index);
    }
    put(s, QRect(0, s.top, width_, s.height));
    keep_anchor_ = false;
    place();
    take_new_height();
  }
  // The page scrolls as little as shows the link with a line's room around it; the cards that
  // come near the view are placed, which may move the link: a few rounds settle it.
  constexpr int kRoom = 24;
  for (int round = 0; round < 8; ++round) {
    const std::optional<QRect> seen = view();
    const std::optional<QRect> link = body.scroll_to_marked_link();
    if (!seen || !link) return;
    const Shown& s = shown_[index];
    const int top = s.top + body.mapTo(s.card, link->topLeft()).y() - kRoom;
    const int bottom = top + link->height() + 2 * kRoom;
    int wanted = seen->top();
    if (top < seen->top()) {
      wanted = top;
    } else if (bottom > seen->bottom() + 1) {
      wanted = std::min(top, bottom - seen->height());
    }
    if (wanted == seen->top()) return;
    wanted_view_top_ = wanted;
    keep_anchor_ = false;
    place();
    take_new_height();
  }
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
