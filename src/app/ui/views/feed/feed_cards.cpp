// The game-updates cards: header, local date and Markdown blocks drawn as plain text.

#include "app/ui/views/feed/feed_cards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLine>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/model/feed.h"
#include "app/model/launcher.h"
#include "app/ui/colors.h"
#include "app/ui/icons.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/theme.h"

namespace mirval::ui {
namespace {

constexpr int kTextSize = 15;
constexpr int kLineHeight = 24;  // 1.6 times the text size
constexpr int kMaxBlockWidth = 740;

QString to_qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* plain_label(const QString& text, const QFont& font, Rgba colour, int line_height) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);  // article texts are never read as markup
  label->setText(text);
  label->setFont(font);
  label->setWordWrap(true);
  label->setMinimumHeight(line_height);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, qcolor(colour));
  label->setPalette(palette);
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

UpdateText::UpdateText(const app::UpdateBlock& block, FeedLinkOpener open_link, QWidget* parent)
    : QWidget(parent), font_(ui_font(kTextSize, block.heading ? 600 : 400)), open_link_(std::move(open_link)) {
  // Line feeds become line separators: one UTF-16 unit each, so the positions stay.
  text_ = to_qt(block.text);
  text_.replace(QLatin1Char('\n'), QChar::LineSeparator);
  for (const app::UpdateSpan& span : block.spans) {
    const auto [start, end] = app::utf16_range(block.text, span.start, span.end);
    QTextLayout::FormatRange range;
    range.start = static_cast<int>(start);
    range.length = static_cast<int>(end - start);
    if (span.color) range.format.setForeground(qcolor(rgb(*span.color)));
    if (span.weight) range.format.setFontWeight(*span.weight);
    formats_.append(range);
  }
  for (const app::UpdateLink& link : block.links) {
    const auto [start, end] = app::utf16_range(block.text, link.start, link.end);
    links_.push_back(Link{static_cast<int>(start), static_cast<int>(end), link.target});
  }
  setMouseTracking(!links_.empty());
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QString UpdateText::shown_text() const { return text_; }

int UpdateText::lay_out(int width) const {
  width = std::max(width, 1);
  if (layout_ && laid_out_width_ == width) return laid_out_height_;
  layout_ = std::make_unique<QTextLayout>(text_, font_);
  layout_->setFormats(formats_);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout_->setTextOption(option);
  layout_->beginLayout();
  int y = 0;
  for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
    line.setLineWidth(width);
    // The glyphs sit in the middle of their 1.6-times line, as in the page's own text.
    line.setPosition(QPointF(0, y + (kLineHeight - line.height()) / 2));
    y += kLineHeight;
  }
  layout_->endLayout();
  laid_out_width_ = width;
  laid_out_height_ = y;
  return y;
}

int UpdateText::heightForWidth(int width) const { return lay_out(width); }

QSize UpdateText::sizeHint() const {
  const int width = std::min(kMaxBlockWidth, std::max(1, static_cast<int>(std::ceil(
                                                            QFontMetricsF(font_).horizontalAdvance(text_)))));
  return {width, heightForWidth(width)};
}

QSize UpdateText::minimumSizeHint() const { return {1, kLineHeight}; }

void UpdateText::paintEvent(QPaintEvent*) {
  lay_out(width());
  QPainter painter(this);
  painter.setPen(qcolor(color::kText));
  layout_->draw(&painter, QPointF(0, 0));
}

void UpdateText::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  lay_out(width());
}

const UpdateText::Link* UpdateText::link_at(QPoint point) const {
  if (links_.empty()) return nullptr;
  lay_out(width());
  for (int i = 0; i < layout_->lineCount(); ++i) {
    const QTextLine line = layout_->lineAt(i);
    const qreal top = line.y() - (kLineHeight - line.height()) / 2;
    if (point.y() < top || point.y() >= top + kLineHeight) continue;
    if (point.x() < 0 || point.x() > line.naturalTextWidth()) return nullptr;
    const int position = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
    for (const Link& link : links_) {
      if (position >= link.start && position < link.end) return &link;
    }
    return nullptr;
  }
  return nullptr;
}

QPoint UpdateText::character_centre(int position) const {
  lay_out(width());
  for (int i = 0; i < layout_->lineCount(); ++i) {
    const QTextLine line = layout_->lineAt(i);
    if (position < line.textStart() || position >= line.textStart() + line.textLength()) continue;
    const qreal left = line.cursorToX(position);
    const qreal right = line.cursorToX(position + 1);
    return QPointF((left + right) / 2, line.y() + line.height() / 2).toPoint();
  }
  return {-1, -1};
}

std::optional<qreal> UpdateText::last_character_top() const {
  if (text_.isEmpty()) return std::nullopt;
  lay_out(width());
  const int last = static_cast<int>(text_.size()) - 1;
  for (int i = 0; i < layout_->lineCount(); ++i) {
    const QTextLine line = layout_->lineAt(i);
    if (last >= line.textStart() && last < line.textStart() + line.textLength()) return line.y();
  }
  return std::nullopt;
}

void UpdateText::mouseMoveEvent(QMouseEvent* event) {
  setCursor(link_at(event->position().toPoint()) != nullptr ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QWidget::mouseMoveEvent(event);
}

void UpdateText::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  const Link* link = link_at(event->position().toPoint());
  if (link == nullptr || !open_link_) return;
  const std::string target = link->target;  // the opener may redraw the page
  open_link_(target);
}

QWidget* render_update_block(const app::UpdateBlock& block, std::size_t index, FeedLinkOpener open_link,
                             bool check_layout) {
  auto* container = new QWidget;
  container->setObjectName(QStringLiteral("game-update-block-box-%1").arg(index));
  container->setMaximumWidth(kMaxBlockWidth);
  const int top = index == 0 || block.heading ? 12 : 6;
  const bool bullet = block.marker && *block.marker == "\u2022";
  const int left = !block.marker ? 0 : bullet ? 15 : 32;
  auto* column = new QVBoxLayout(container);
  column->setContentsMargins(left, top, 0, 0);
  column->setSpacing(0);
  auto* text = new UpdateText(block, std::move(open_link));
  text->setObjectName(QStringLiteral("game-update-block-%1").arg(index));
  column->addWidget(text);
  if (check_layout && !block.text.empty()) {
    // The block's child is its text; the last character must lie inside the height the
    // block gave the wrapped text.
    layout_check::attach_layout_check(
        container,
        [text](const layout_check::Frame& frame) {
          std::optional<float> last_y;
          if (const std::optional<qreal> top = text->last_character_top()) {
            last_y = layout_check::window_bounds(text).y + static_cast<float>(*top);
          }
          return layout_check::check_game_update_block(frame.children, last_y);
        },
        [text](QWidget*) { return std::vector<QWidget*>{text}; });
  }
  if (block.marker) {
    auto* marker = plain_label(to_qt(*block.marker), ui_font(kTextSize, 400), color::kMutedText, kLineHeight);
    marker->setObjectName(QStringLiteral("game-update-marker"));
    marker->setParent(container);
    marker->setWordWrap(false);
    marker->setFixedHeight(kLineHeight);
    marker->adjustSize();
    marker->move(0, top);
  }
  return container;
}

QWidget* render_feed_entry(const feed::Entry& entry, launch::Language language, bool first, FeedLinkOpener open_link,
                           bool check_layout) {
  const app::FeedCardHeader header = app::feed_card_header(entry, language);
  const app::UpdateBody body =
      app::render_update_body(header.title ? std::optional<std::string_view>(*header.title) : std::nullopt, entry.body);

  auto* card = new FeedCard(first);
  card->setObjectName(QStringLiteral("game-update-%1").arg(entry.id));
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(0);

  if (body.title || header.version || header.fallback) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    if (body.title) {
      QLabel* title = plain_label(to_qt(*body.title), ui_font(20, 600), color::kText, 25);
      title->setObjectName(QStringLiteral("game-update-title"));
      row->addWidget(title, 1, Qt::AlignTop);
    }
    if (header.version || header.fallback) {
      auto* badges = new QHBoxLayout;
      badges->setSpacing(8);
      if (header.version) badges->addWidget(badge(to_qt(*header.version), false));
      if (header.fallback) badges->addWidget(badge(QStringLiteral("Russian original"), false));
      row->addLayout(badges);
      if (!body.title) row->addStretch(1);
    }
    column->addLayout(row);
  }
  QLabel* date = plain_label(to_qt(header.date), ui_font(14, 400), color::kMutedText, 20);
  date->setObjectName(QStringLiteral("game-update-date"));
  column->addWidget(date);
  std::vector<QWidget*> blocks;
  for (std::size_t i = 0; i < body.blocks.size(); ++i) {
    blocks.push_back(render_update_block(body.blocks[i], i, open_link, check_layout));
    column->addWidget(blocks.back());
  }
  if (check_layout) {
    // The card's blocks must not overlap, and the last one must end inside the card. The
    // card stands in its list as its own wrapper: both checks run in the card's frame, the
    // blocks' one first, sharing the cell that carries the last block's bottom.
    layout_check::attach_layout_check(
        card,
        [](const layout_check::Frame& frame) {
          std::optional<float> cell;
          if (layout_check::Outcome broken = layout_check::check_game_update_card(frame.children, cell)) return broken;
          const layout_check::Rect wrapped = layout_check::window_bounds(frame.element);
          return layout_check::check_game_update_wrapper(layout_check::Bounds(&wrapped, 1), cell);
        },
        [blocks](QWidget*) {
          std::vector<QWidget*> shown;
          for (QWidget* block : blocks) {
            if (!block->isHidden()) shown.push_back(block);
          }
          return shown;
        });
  }
  return card;
}

QWidget* render_feed_entry(const feed::Entry& entry, const std::weak_ptr<app::Launcher>& launcher, bool first) {
  const std::shared_ptr<app::Launcher> held = launcher.lock();
  const launch::Language language = held ? held->language : launch::Language::Russian;
  const bool check_layout = held && held->ui.check_layout;
  return render_feed_entry(
      entry, language, first,
      [launcher](const std::string& target) {
        if (std::shared_ptr<app::Launcher> self = launcher.lock()) self->open_external_link(target);
      },
      check_layout);
}

FeedCardList::FeedCardList(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

void FeedCardList::show_entries(const std::vector<feed::Entry>& entries, launch::Language language,
                                FeedLinkOpener open_link) {
  auto* column = static_cast<QVBoxLayout*>(layout());
  std::vector<Shown> next;
  next.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const feed::Entry& entry = entries[i];
    auto kept = std::ranges::find_if(shown_, [&](const Shown& s) {
      return s.card != nullptr && s.entry.id == entry.id && s.first == (i == 0) && s.language == language &&
             s.entry == entry;
    });
    if (kept != shown_.end()) {
      next.push_back(std::move(*kept));
      kept->card = nullptr;
    } else {
      next.push_back(Shown{entry, i == 0, language, render_feed_entry(entry, language, i == 0, open_link)});
      ++built_;
    }
  }
  for (Shown& old : shown_) delete old.card;
  for (const Shown& s : next) column->removeWidget(s.card);
  for (const Shown& s : next) column->addWidget(s.card);
  shown_ = std::move(next);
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
  QLabel* label = plain_label(text, ui_font(14, 400), color::kMutedText, 20);
  label->setObjectName(QStringLiteral("feed-empty-text"));
  label->setAlignment(Qt::AlignHCenter);
  column->addWidget(label);
  column->addStretch(1);
  return state;
}

}  // namespace mirval::ui
