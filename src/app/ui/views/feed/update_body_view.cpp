// One article body as one text element, laid out a slice at a time.

#include "app/ui/views/feed/update_body_view.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextLine>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/ui/colors.h"
#include "app/ui/qt_text.h"
#include "app/ui/theme.h"

namespace mirval::ui {
namespace {

constexpr int kTextSize = 15;
constexpr int kLineHeight = 24;  // 1.6 times the text size
constexpr int kMaxBlockWidth = 740;
constexpr int kSliceMs = 4;            // the longest the window lays out blocks at a time
constexpr std::size_t kSliceBlocks = 1024;  // the most blocks taken in or laid out at a time
constexpr std::size_t kHeldBlocks = 256;  // blocks that keep their lines for drawing
constexpr std::size_t kPieceLength = 2048;  // UTF-16 units laid out as one block at most

constexpr int kDefaultBlockHeight = 6 + kLineHeight;  // a block of one line, before any is taken in
constexpr int kBarWidth = 8;  // the bounded form's scroll bar, in the card's 24 px margin
constexpr int kBarGap = 8;    // between the text's right edge and the bar
constexpr int kBarShortest = 48;  // twice the handle: a bar over a sliver of body still drags
// The focus mark around a link: its pen, and its room beside the words. It hugs the link's own
// words: with the pen it reaches 2 px past them, inside half of a space (4 px at the text's
// size), so that the words beside a bare link still stand apart from it.
constexpr qreal kMarkRing = 2;
constexpr qreal kMarkPadding = 1;

std::uint64_t g_work = 0;
// Bar placements of every view, for the tests that count what a scroll of the page costs.
std::uint64_t g_bar_placements = 0;

// Starts `timer` (made on first use, owned by the application) to run `work` once the
// window's pending events are through.
void run_soon(QPointer<QTimer>& timer, const QString& name, std::function<void()> work) {
  if (timer == nullptr) {
    if (QCoreApplication::instance() == nullptr) return;
    timer = new QTimer(QCoreApplication::instance());
    timer->setObjectName(name);
    timer->setSingleShot(true);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, std::move(work));
  }
  if (!timer->isActive()) timer->start();
}

// Forced breaks: the toolkit breaks a line at a word boundary, else between two grapheme
// clusters, and never inside one, however wide it is: a chain of emoji joined by zero-width
// joiners is one cluster to the end of the chain, and so is a letter followed by any number
// of spacing marks. Where a line has nothing to break at before the edge, the view breaks it
// itself at the edge, between two code points: a line separator goes into the laid-out text
// there. `cuts` are the positions of the text (as given, without separators) before which
// one goes, in order; each position of the text keeps its place otherwise.

// The position in the laid-out text of a position of the text.
int shown_position(const std::vector<int>& cuts, int position) {
  return position + static_cast<int>(std::ranges::upper_bound(cuts, position) - cuts.begin());
}

// The position in the text of a position of the laid-out text; an inserted separator
// stands for the character after it.
int text_position(const std::vector<int>& cuts, int shown) {
  // The k-th separator is at cuts[k] + k of the laid-out text: those before `shown` count.
  std::size_t before = 0;
  for (std::size_t step = std::bit_ceil(cuts.size() + 1); step > 0; step /= 2) {
    if (before + step <= cuts.size() && cuts[before + step - 1] + static_cast<int>(before + step - 1) < shown) {
      before += step;
    }
  }
  return shown - static_cast<int>(before);
}

QList<QTextLayout::FormatRange> shifted_formats(const QList<QTextLayout::FormatRange>& formats,
                                                const std::vector<int>& cuts) {
  if (cuts.empty()) return formats;
  QList<QTextLayout::FormatRange> shifted = formats;
  for (QTextLayout::FormatRange& range : shifted) {
    const int end = shown_position(cuts, range.start + range.length);
    range.start = shown_position(cuts, range.start);
    range.length = end - range.start;
  }
  return shifted;
}

// Lays out `text` in lines of `width` with breaks forced before `cuts`; `height` is that of
// its lines.
std::unique_ptr<QTextLayout> lay_out(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                                     const std::vector<int>& cuts, const QFont& font, int width, bool hold,
                                     int& height) {
  QString shown = text;
  for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) shown.insert(*cut, QChar(QChar::LineSeparator));
  auto layout = std::make_unique<QTextLayout>(shown, font);
  layout->setFormats(shifted_formats(formats, cuts));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->setCacheEnabled(hold);
  layout->beginLayout();
  height = 0;
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    line.setLineWidth(width);
    // The glyphs sit in the middle of their 1.6-times line, as in the page's own text.
    line.setPosition(QPointF(0, height + (kLineHeight - line.height()) / 2));
    height += kLineHeight;
  }
  layout->endLayout();
  return layout;
}

// Adds a cut at the edge of every line of `layout` wider than `width`; says whether it added
// any. The toolkit places nothing inside a cluster, so the cuts are found from the advances
// of the line's code points one by one, scaled so that together they make the line's width
// as laid out (a sequence the font draws as one glyph is narrower than its parts); each cut
// goes before the code point that would pass the edge. Where shaping the cut pieces anew
// gives them other widths, the next layout shows it and cuts again.
bool force_breaks(const QTextLayout& layout, const QString& text, const QFont& font, int width,
                  std::vector<int>& cuts) {
  const QFontMetricsF metrics(font);
  std::unordered_map<char32_t, qreal> advances;
  auto advance = [&](char32_t code_point) {
    const auto [found, added] = advances.try_emplace(code_point, 0);
    if (added) {
      const QChar::Category category = QChar::category(code_point);
      const bool zero = category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing ||
                        category == QChar::Other_Format || category == QChar::Separator_Line;
      found->second = zero ? 0 : std::max<qreal>(0, metrics.horizontalAdvance(QString::fromUcs4(&code_point, 1)));
    }
    return found->second;
  };
  auto code_point_at = [&](int at, int& length) -> char32_t {
    if (at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate()) {
      length = 2;
      return QChar::surrogateToUcs4(text[at], text[at + 1]);
    }
    length = 1;
    return text[at].unicode();
  };
  std::vector<int> added;
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    if (line.naturalTextWidth() <= width) continue;
    const int start = text_position(cuts, line.textStart());
    int end = text_position(cuts, line.textStart() + line.textLength());
    while (end > start && text[end - 1].isSpace()) --end;
    qreal sum = 0;
    for (int at = start, length = 1; at < end; at += length) sum += advance(code_point_at(at, length));
    if (sum <= 0) continue;
    const qreal scale = line.naturalTextWidth() / sum;
    qreal x = 0;
    for (int at = start, length = 1; at < end; at += length) {
      const qreal next = advance(code_point_at(at, length)) * scale;
      // A code point wider than the line still goes on a line of its own.
      if (at > start && x + next > width && (added.empty() || added.back() != at)) {
        added.push_back(at);
        x = 0;
      }
      x += next;
    }
  }
  if (added.empty()) return false;
  cuts.insert(cuts.end(), added.begin(), added.end());
  std::ranges::sort(cuts);
  cuts.erase(std::ranges::unique(cuts).begin(), cuts.end());
  return true;
}

// The part of `widget` the window shows, in the widget's coordinates: its rectangle cut by
// that of every widget around it up to the window, the page's viewport among them; empty
// when none of it is shown.
QRect shown_part(const QWidget* widget) {
  if (!widget->isVisible()) return {};
  QRect part = widget->rect();
  QPoint origin;  // the widget's top left in the coordinates of the one reached
  for (const QWidget* inner = widget; !inner->isWindow() && inner->parentWidget() != nullptr;
       inner = inner->parentWidget()) {
    origin += inner->pos();
    part = part.translated(inner->pos()) & inner->parentWidget()->rect();
    if (part.isEmpty()) return {};
  }
  return part.translated(-origin);
}

// The scroll area whose view holds the widget: the page.
QAbstractScrollArea* page_of(const QWidget* widget) {
  for (QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    if (auto* page = qobject_cast<QAbstractScrollArea*>(outer)) return page->viewport()->isAncestorOf(widget) ? page : nullptr;
  }
  return nullptr;
}

}  // namespace

// The views whose blocks are not all laid out yet, in the order they were shown (the cards
// from the top); one zero-time timer lays them out a slice at a time between the window's
// events. Interface thread only.
class BodyLayoutQueue {
 public:
  static BodyLayoutQueue& instance() {
    static BodyLayoutQueue queue;
    return queue;
  }

  void add(UpdateBodyView* view) {
    if (std::ranges::find(views_, view) == views_.end()) views_.push_back(view);
    arm();
  }
  void remove(UpdateBodyView* view) { std::erase(views_, view); }

  bool run(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    const std::uint64_t until = g_work + kSliceBlocks;
    while (!views_.empty() && clock.elapsed() < budget_ms && g_work < until) {
      UpdateBodyView* view = views_.front();
      if (view->measure_some(clock, budget_ms, static_cast<std::size_t>(until - g_work))) std::erase(views_, view);
    }
    return !views_.empty();
  }

 private:
  void arm() {
    run_soon(timer_, QStringLiteral("update-body-slices"), [this] {
      if (run(kSliceMs)) arm();
    });
  }

  std::vector<UpdateBodyView*> views_;
  QPointer<QTimer> timer_;
};

// The views whose height changed since the layouts last heard of it. One zero-time timer
// tells them all at once and lets the layouts above them answer before the next frame, up
// to the window, so that no frame shows a body at a height its layouts have not taken yet.
// Interface thread only.
class HeightAnnouncer {
 public:
  static HeightAnnouncer& instance() {
    static HeightAnnouncer announcer;
    return announcer;
  }

  void add(UpdateBodyView* view) {
    views_.push_back(view);
    run_soon(timer_, QStringLiteral("update-body-heights"), [this] { run(); });
  }
  void remove(UpdateBodyView* view) { std::erase(views_, view); }

 private:
  void run() {
    std::vector<UpdateBodyView*> views = std::exchange(views_, {});
    for (UpdateBodyView* view : views) view->announce_height();
    // Each layout that changes asks the one above it by a posted request: delivered now, one
    // level at a time from the deepest, so that a list whose cards changed is laid out once
    // for all of them, not once per card.
    std::map<int, std::vector<QWidget*>, std::greater<>> levels;  // by distance from the window
    std::unordered_set<QWidget*> seen;
    for (UpdateBodyView* view : views) {
      std::vector<QWidget*> chain;
      for (QWidget* outer = view->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
        chain.push_back(outer);
        if (outer->isWindow()) break;
      }
      for (std::size_t i = 0; i < chain.size(); ++i) {
        if (seen.insert(chain[i]).second) levels[static_cast<int>(chain.size() - i)].push_back(chain[i]);
      }
    }
    for (const auto& [level, widgets] : levels) {
      for (QWidget* widget : widgets) QCoreApplication::sendPostedEvents(widget, QEvent::LayoutRequest);
    }
  }

  std::vector<UpdateBodyView*> views_;
  QPointer<QTimer> timer_;
};

UpdateBodyView::UpdateBodyView(std::shared_ptr<const std::vector<app::UpdateBlock>> blocks, FeedLinkOpener open_link,
                               QWidget* parent)
    : QWidget(parent), source_(std::move(blocks)), font_(ui_font(kTextSize, 400)),
      heading_font_(ui_font(kTextSize, 600)), open_link_(std::move(open_link)) {
  static_assert(sizeof(Block) <= 28, "a block stays small: bodies hold half a million");
  if (!source_) source_ = std::make_shared<const std::vector<app::UpdateBlock>>();
  // Room for every block at once: grown by doubling, a body of half a million blocks would
  // copy and touch its store anew in one slice.
  blocks_.reserve(source_->size());
  tops_.reserve(source_->size());
  average_char_ = std::max<qreal>(1, QFontMetricsF(font_).averageCharWidth());
  setMaximumWidth(kMaxBlockWidth);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // A click into the text gives it the keys that read (reading_keys.h).
  setFocusPolicy(Qt::ClickFocus);
  // Taken in between the window's other work, also before the width is known.
  if (!source_->empty()) BodyLayoutQueue::instance().add(this);
}

UpdateBodyView::~UpdateBodyView() {
  BodyLayoutQueue::instance().remove(this);
  HeightAnnouncer::instance().remove(this);
  // The card's bar goes with the view it scrolls.
  if (bar_ != nullptr && bar_->parentWidget() != this) delete bar_.data();
  for (const QPointer<QWidget>& outer : watched_) {
    if (outer != nullptr) outer->removeEventFilter(this);
  }
}

bool UpdateBodyView::lay_out_pending(int budget_ms) { return BodyLayoutQueue::instance().run(budget_ms); }

std::uint64_t UpdateBodyView::work_done() { return g_work; }

bool UpdateBodyView::take_in_one() const {
  if (!splitting_) {
    if (next_source_ >= source_->size()) return false;
    const std::size_t index = next_source_++;
    const app::UpdateBlock& whole = (*source_)[index];
    if (whole.text.size() <= kPieceLength) {
      add_piece(whole, index, true, true);
      return true;
    }
    // The toolkit lays out one long unbroken text in time that grows faster than the text,
    // so a long block goes in as pieces, one at a time: its spans and links are met in the
    // order of their starts, as the parser writes them. A block with them in another order
    // is cut at once.
    auto by_start = [](const auto& ranges) {
      return std::ranges::is_sorted(ranges, {}, [](const auto& range) { return range.start; });
    };
    if (!by_start(whole.spans) || !by_start(whole.links)) {
      const std::vector<app::UpdateBlock> pieces = app::split_update_block(whole, kPieceLength);
      for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        add_piece(pieces[piece], index, piece == 0, piece + 1 == pieces.size());
      }
      return true;
    }
    splitting_.emplace();
  }
  Splitting& split = *splitting_;
  const std::size_t index = next_source_ - 1;
  const app::UpdateBlock& whole = (*source_)[index];
  const std::size_t start = split.start;
  const std::size_t end = app::update_piece_end(whole.text, start, kPieceLength);
  app::UpdateBlock piece;
  piece.text = whole.text.substr(start, end - start);
  piece.heading = whole.heading;
  if (start == 0) piece.marker = whole.marker;
  // The ranges that reach into the piece, cut to it: those begun in a piece before and not
  // ended, and those beginning in it; each stays in its block's order.
  auto gather = [&](const auto& ranges, std::size_t& next, std::vector<std::size_t>& open, auto& out) {
    while (next < ranges.size() && ranges[next].start < end) open.push_back(next++);
    std::size_t kept = 0;
    for (const std::size_t i : open) {
      auto range = ranges[i];
      if (range.end > start && range.start < end && range.end > range.start) {
        range.start = std::max(range.start, start) - start;
        range.end = std::min(range.end, end) - start;
        out.push_back(std::move(range));
      }
      if (ranges[i].end > end) open[kept++] = i;
    }
    open.resize(kept);
  };
  gather(whole.spans, split.next_span, split.open_spans, piece.spans);
  gather(whole.links, split.next_link, split.open_links, piece.links);
  split.start = end;
  const bool last = end >= whole.text.size();
  if (last) splitting_.reset();
  add_piece(piece, index, start == 0, last);
  return true;
}

void UpdateBodyView::add_piece(const app::UpdateBlock& source, std::size_t index, bool first, bool last) const {
  const app::UpdateBlock& whole = (*source_)[index];
  Block block;
  // Line feeds become line separators: one UTF-16 unit each, so the positions stay.
  QString text = to_qt(source.text);
  block.hard_lines = 1 + static_cast<int>(text.count(QLatin1Char('\n')));
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  block.start = static_cast<int>(text_.size());
  block.length = static_cast<int>(text.size());
  text_ += text;
  if (!source.spans.empty() || !source.links.empty()) {
    Extra extra;
    extra.formats_begin = static_cast<int>(formats_.size());
    extra.links_begin = static_cast<int>(links_.size());
    std::vector<std::size_t> offsets;
    offsets.reserve(2 * (source.spans.size() + source.links.size()));
    for (const app::UpdateSpan& span : source.spans) offsets.insert(offsets.end(), {span.start, span.end});
    for (const app::UpdateLink& link : source.links) offsets.insert(offsets.end(), {link.start, link.end});
    const app::Utf16Positions position(source.text, std::move(offsets));
    for (const app::UpdateSpan& span : source.spans) {
      QTextLayout::FormatRange range;
      range.start = static_cast<int>(position(span.start));
      range.length = static_cast<int>(position(span.end)) - range.start;
      range.format = style_of(span);
      formats_.push_back(range);
    }
    for (const app::UpdateLink& link : source.links) {
      links_.push_back(Link{static_cast<int>(position(link.start)), static_cast<int>(position(link.end)), link.target});
    }
    extra.formats_end = static_cast<int>(formats_.size());
    extra.links_end = static_cast<int>(links_.size());
    block.extra = static_cast<int>(extras_.size());
    extras_.push_back(extra);
    if (extra.links_end > extra.links_begin && !hasMouseTracking()) {
      const_cast<UpdateBodyView*>(this)->setMouseTracking(true);
    }
  }
  block.heading = source.heading;
  // A long block's pieces after the first have no margin and no marker.
  block.continues = !first;
  block.continued = !last;
  // A piece after one laid out at the measured width has its carry already.
  block.carry_ready = first || blocks_.back().height >= 0;
  if (first) block.top = index == 0 || source.heading ? 12 : 6;
  if (whole.marker) {
    if (source.marker) {
      const QString marker = to_qt(*source.marker);
      // Markers repeat ("•" above all): the last few distinct ones are looked up.
      std::size_t found = markers_.size();
      for (std::size_t back = 0; back < std::min<std::size_t>(markers_.size(), 4); ++back) {
        if (markers_[markers_.size() - 1 - back] == marker) found = markers_.size() - 1 - back;
      }
      if (found == markers_.size()) markers_.push_back(marker);
      block.marker = static_cast<std::uint32_t>(found + 1);
    }
    block.left = *whole.marker == "\u2022" ? 15 : 32;
  }
  blocks_.push_back(block);
  ++g_work;
  if (tops_valid_) tops_.push_back(total_);
  total_ += block_height(blocks_.back());
}

QTextCharFormat UpdateBodyView::style_of(const app::UpdateSpan& span) const {
  // A few styles for any number of spans: each range takes a copy of its style's format, and
  // the copies share their data, where a format of its own costs a hundred bytes or more.
  for (const Style& style : styles_) {
    if (style.color == span.color && style.weight == span.weight) return style.format;
  }
  QTextCharFormat format;
  if (span.color) format.setForeground(qcolor(rgb(*span.color)));
  if (span.weight) format.setFontWeight(*span.weight);
  styles_.push_back(Style{span.color, span.weight, format});
  return format;
}

void UpdateBodyView::take_in_until(int y) const {
  // At most a slice's worth: a frame far below what is taken in shows it a slice later.
  tops();
  for (std::size_t blocks = 0; !taken_in() && total_ <= y && blocks < kSliceBlocks; ++blocks) take_in_one();
}

int UpdateBodyView::text_width(const Block& block, int width) const { return std::max(1, width - block.left); }

// Whole lines of 1.6 times the text: the hard lines, or as many as the characters fill at
// their average width when that is more.
int UpdateBodyView::estimate(const Block& block, int width) const {
  const qreal filled = std::ceil(static_cast<qreal>(block.length) * average_char_ / text_width(block, width));
  return std::max(block.hard_lines, static_cast<int>(std::min<qreal>(filled, 1 << 24))) * kLineHeight;
}

int UpdateBodyView::block_height(const Block& block) const {
  return block.top + (block.height >= 0 ? block.height : estimate(block, measured_width_));
}

int UpdateBodyView::rest_estimate(int taken_height, int width) const {
  // The pieces of a long block not taken in yet: as many lines as their characters fill.
  double rest_of_block = 0;
  if (splitting_) {
    const double units = static_cast<double>((*source_)[next_source_ - 1].text.size() - splitting_->start);
    rest_of_block = std::ceil(units * average_char_ / std::max(1, width)) * kLineHeight;
  }
  const std::size_t rest = source_->size() - next_source_;
  const double per_block = next_source_ == 0 || rest == 0
                               ? kDefaultBlockHeight
                               : static_cast<double>(taken_height) / static_cast<double>(next_source_);
  // Within what a widget may be, whatever the body.
  return static_cast<int>(std::min<double>(rest_of_block + per_block * static_cast<double>(rest), 1 << 23));
}

const UpdateBodyView::Carry* UpdateBodyView::carry_of(std::size_t index) const {
  const auto found = carries_.find(index);
  return found == carries_.end() ? nullptr : &found->second;
}

const UpdateBodyView::Held* UpdateBodyView::held(std::size_t index) const {
  auto found = layouts_.find(index);
  if (found == layouts_.end()) {
    measure(index, true);
    note_height();
    found = layouts_.find(index);
  }
  return &found->second;
}

bool UpdateBodyView::measure(std::size_t index, bool hold) const {
  bool moved = false;
  if (!blocks_[index].carry_ready) {
    // The pieces before it, from the last one whose start is known, in order.
    std::size_t first = index;
    while (!blocks_[first].carry_ready) --first;
    for (std::size_t earlier = first; earlier < index; ++earlier) moved = measure(earlier, false) || moved;
  }
  ++g_work;
  Block& block = blocks_[index];
  const int counted = block_height(block);
  const Carry* carry = carry_of(index);
  const int carried = carry != nullptr ? static_cast<int>(carry->text.size()) : 0;
  QList<QTextLayout::FormatRange> formats;
  if (carry != nullptr) formats = carry->formats;
  const Extra extra = extra_of(block);
  for (int f = extra.formats_begin; f < extra.formats_end; ++f) {
    QTextLayout::FormatRange range = formats_[static_cast<std::size_t>(f)];
    range.start += carried;
    formats.append(range);
  }
  const QString own = text_.mid(block.start, block.length);
  const QString text = carry != nullptr ? carry->text + own : own;
  const QFont& font = block.heading ? heading_font_ : font_;
  const int width = text_width(block, measured_width_);
  // Laid out, and again with a break forced where a line found nothing to break at before
  // the edge; the second time the lines fit (a third or fourth only if shaping the cut
  // pieces anew gave other widths).
  std::vector<int> cuts;
  std::unique_ptr<QTextLayout> layout;
  int y = 0;
  for (int pass = 0;; ++pass) {
    layout = lay_out(text, formats, cuts, font, width, hold, y);
    if (pass == 3 || !force_breaks(*layout, text, font, width, cuts)) break;
  }
  Held lines;
  lines.drawn_lines = layout->lineCount();
  lines.cuts = std::move(cuts);
  if (block.continued) {
    // The last line goes on in the next piece, unless it is the only one.
    Carry next;
    if (lines.drawn_lines > 1) {
      --lines.drawn_lines;
      y -= kLineHeight;
      lines.carry_from = text_position(lines.cuts, layout->lineAt(lines.drawn_lines).textStart());
      const int from = lines.carry_from;
      next.text = text.mid(from);
      for (QTextLayout::FormatRange range : formats) {
        const int end = std::min<int>(range.start + range.length, static_cast<int>(text.size()));
        range.start = std::max(range.start, from);
        range.length = end - range.start;
        if (range.length <= 0) continue;
        range.start -= from;
        next.formats.append(range);
      }
      auto carry_link = [&](Link link, int shift) {
        link.start = std::max(link.start + shift, from) - from;
        link.end = link.end + shift - from;
        if (link.end > link.start) next.links.push_back(std::move(link));
      };
      if (carry != nullptr) {
        for (const Link& link : carry->links) carry_link(link, 0);
      }
      for (int l = extra.links_begin; l < extra.links_end; ++l) carry_link(links_[static_cast<std::size_t>(l)], carried);
    }
    if (next.text.isEmpty()) {
      carries_.erase(index + 1);
    } else {
      carries_[index + 1] = std::move(next);
    }
    // The next piece may not be taken in yet: it finds its carry ready then (see `add_piece`).
    if (index + 1 < blocks_.size()) blocks_[index + 1].carry_ready = true;
  }
  if (block.height < 0) ++measured_;
  block.height = y;
  const bool changed = block_height(block) != counted;
  if (changed) {
    tops_valid_ = false;
    total_ += block_height(block) - counted;
  }
  if (hold) {
    lines.layout = std::move(layout);
    if (layouts_.insert_or_assign(index, std::move(lines)).second) held_.push_back(index);
    if (held_.size() > kHeldBlocks) {
      layouts_.erase(held_.front());
      held_.pop_front();
    }
  }
  return moved || changed;
}

bool UpdateBodyView::measure_some(const QElapsedTimer& clock, qint64 until_ms, std::size_t units) {
  const std::uint64_t until = g_work + units;
  while (clock.elapsed() < until_ms && g_work < until) {
    if (measured_width_ >= 0 && next_to_measure_ < blocks_.size()) {
      if (blocks_[next_to_measure_].height < 0) measure(next_to_measure_, false);
      ++next_to_measure_;
    } else if (!take_in_one()) {
      break;
    }
  }
  note_height();
  // Once taken in, a view whose width is not known yet waits for it (it is queued again then).
  return taken_in() && (measured_width_ < 0 || next_to_measure_ >= blocks_.size());
}

int UpdateBodyView::height_at(int width) const {
  width = std::min(width, maximumWidth());
  if (width == measured_width_) return total_ + rest_estimate(total_, width);
  // Layouts ask again and again at the width they offer: the sum over the blocks is made
  // once per width and count of blocks taken in.
  if (width != asked_width_ || blocks_.size() != asked_blocks_) {
    asked_width_ = width;
    asked_blocks_ = blocks_.size();
    asked_total_ = 0;
    for (const Block& block : blocks_) asked_total_ += block.top + estimate(block, width);
  }
  return asked_total_ + rest_estimate(asked_total_, width);
}

// Every road that changes the height at the view's width ends here: blocks taken in by a
// slice, by a paint or by a question about the text, blocks laid out, a new width. The
// layout is told when the height differs from the last one it was given at that width (or
// told of), once per turn of the event loop however many blocks changed it.
void UpdateBodyView::note_height() const {
  if (measured_width_ < 0) return;
  follow_text_height();
  const int text = height_at(measured_width_);
  const int now = shown_height(text);
  // The bounded form's bar comes or goes with the announcement: shown, it has the card's
  // layout answer again, which a layout further out has not heard of.
  if ((text > kBoundedHeight) == (bar_ != nullptr && !bar_->isHidden())) {
    if (announced_width_ == measured_width_ && announced_ == now) return;
    for (const Answer& answer : answers_) {
      if (answer.width == measured_width_ && answer.height == now) return;
    }
  }
  if (geometry_pending_) return;
  geometry_pending_ = true;
  HeightAnnouncer::instance().add(const_cast<UpdateBodyView*>(this));
}

void UpdateBodyView::announce_height() {
  geometry_pending_ = false;
  announced_width_ = measured_width_;
  announced_ = shown_height(height_at(measured_width_));
  show_scroll_bar(height_at(measured_width_) > kBoundedHeight);
  updateGeometry();
  update();
}

void UpdateBodyView::set_measured_width(int width) {
  if (width == measured_width_) return;
  measured_width_ = width;
  layouts_.clear();
  held_.clear();
  for (Block& block : blocks_) {
    block.height = -1;
    block.carry_ready = !block.continues;
  }
  measured_ = 0;
  next_to_measure_ = 0;
  tops_valid_ = false;
  tops();
  if (!source_->empty()) BodyLayoutQueue::instance().add(this);
  note_height();
}

const std::vector<int>& UpdateBodyView::tops() const {
  if (tops_valid_) return tops_;
  tops_.resize(blocks_.size());
  int y = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    tops_[i] = y;
    y += block_height(blocks_[i]);
  }
  total_ = y;
  tops_valid_ = true;
  return tops_;
}

std::size_t UpdateBodyView::block_at(int y) const {
  const std::vector<int>& t = tops();
  const auto after = std::upper_bound(t.begin(), t.end(), y);
  return after == t.begin() ? 0 : static_cast<std::size_t>(after - t.begin() - 1);
}

int UpdateBodyView::heightForWidth(int width) const {
  // A layout asks at the width it has room for; the view never takes more than its cap, and
  // its height is the one its text has at the width it actually gets. The answer is kept:
  // the layout knows it, so a later change is told to it only when it differs.
  width = std::min(width, maximumWidth());
  const int height = shown_height(height_at(width));
  auto same = std::ranges::find(answers_, width, &Answer::width);
  if (same == answers_.end()) same = answers_.begin() + static_cast<std::ptrdiff_t>(next_answer_++ % answers_.size());
  *same = Answer{width, height};
  return height;
}

std::optional<int> UpdateBodyView::text_height() const {
  if (!laid_out()) return std::nullopt;
  return height_at(measured_width_);
}

QSize UpdateBodyView::sizeHint() const { return {kMaxBlockWidth, heightForWidth(kMaxBlockWidth)}; }

QSize UpdateBodyView::minimumSizeHint() const { return {1, source_->empty() ? 0 : kLineHeight}; }

QString UpdateBodyView::block_text(std::size_t index) const {
  return index < blocks_.size() ? text_.mid(blocks_[index].start, blocks_[index].length) : QString();
}

QString UpdateBodyView::block_marker(std::size_t index) const {
  return index < blocks_.size() && blocks_[index].marker != 0 ? markers_[blocks_[index].marker - 1] : QString();
}

void UpdateBodyView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  set_measured_width(width());
  follow_text_height();
}

void UpdateBodyView::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  place_scroll_bar();
}

void UpdateBodyView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  place_scroll_bar();
}

void UpdateBodyView::follow_text_height() const {
  const int text = measured_width_ < 0 ? 0 : height_at(measured_width_);
  // The range follows the view's own height, which reaches the bound once the layouts
  // above it have answered; until then the text scrolls over what the view shows.
  scroll_maximum_ = text > kBoundedHeight ? std::max(0, text - height()) : 0;
  if (bar_ == nullptr) {
    offset_ = 0;
    return;
  }
  place_scroll_bar();
}

void UpdateBodyView::show_scroll_bar(bool shown) {
  if (bar_ == nullptr && !shown) return;
  if (bar_ == nullptr) {
    // Beside the view in the card's margin; the view's own child when it stands alone.
    bar_ = new QScrollBar(Qt::Vertical, parentWidget() != nullptr ? parentWidget() : this);
    bar_->setObjectName(QStringLiteral("game-update-body-bar"));
    bar_->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical{background:transparent;width:8px;margin:0;}"
        "QScrollBar::handle:vertical{background:#3C3C48;border-radius:3px;min-height:24px;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"));
    bar_->setSingleStep(kLineHeight);
    // A press on the bar is a click into the article: the keys read it too.
    bar_->setFocusPolicy(Qt::ClickFocus);
    bar_->setFocusProxy(this);
    // The bar's value is the text's line at the top of the part in sight.
    connect(bar_, &QScrollBar::valueChanged, this, [this](int value) {
      if (value - seen_top_ == offset_) return;
      offset_ = value - seen_top_;
      if (!bar_->isSliderDown()) settle_offset();
      update();
    });
    connect(bar_, &QScrollBar::sliderReleased, this, [this] {
      settle_offset();
      update();
    });
    watch_surroundings();
    follow_text_height();
  }
  bar_->setVisible(shown);
  place_scroll_bar();
}

void UpdateBodyView::follow_from(QWidget* holder) {
  holder_ = holder;
  if (!watched_.empty()) watch_surroundings();
}

void UpdateBodyView::follow_surroundings() { place_scroll_bar(); }

std::uint64_t UpdateBodyView::bar_placements() { return g_bar_placements; }

void UpdateBodyView::place_scroll_bar() const {
  if (bar_ == nullptr) return;
  ++g_bar_placements;
  // The part in sight; the whole view when none is, so that the bar and the offset keep
  // their plain range while the body is out of the window.
  QRect seen = bar_->isHidden() ? QRect() : shown_part(this);
  if (seen.isEmpty()) seen = rect();
  seen_top_ = seen.top();
  const int seen_height = std::max(1, seen.height());
  const int text = scroll_maximum_ + height();
  // The offset keeps text over the part in sight: past its range by what is out of sight at most.
  const int offset = scroll_maximum_ == 0 ? 0 : std::clamp(offset_, -seen.top(), text - seen.top() - seen_height);
  if (offset != offset_) {
    offset_ = offset;
    const_cast<UpdateBodyView*>(this)->update();
  }
  {
    const QSignalBlocker quiet(bar_.data());
    bar_->setRange(0, scroll_maximum_ == 0 ? 0 : text - seen_height);
    bar_->setPageStep(std::max(kLineHeight, seen_height - kLineHeight));
    bar_->setValue(offset_ + seen_top_);
  }
  if (bar_->parentWidget() == this) {
    bar_->setGeometry(width() - kBarWidth, seen.top(), kBarWidth, seen_height);
    return;
  }
  // Beside the view in the card's margin, over the part in sight; a sliver of body at the
  // window's edge gets a bar long enough to drag, over the card beside it while in sight.
  int top = y() + seen.top();
  int bottom = top + seen_height;
  if (seen_height < kBarShortest) {
    const QRect card = shown_part(bar_->parentWidget());
    const int lowest = card.isEmpty() ? top : card.top();
    const int highest = card.isEmpty() ? bottom : card.bottom() + 1;
    top = std::max(lowest, std::min(top, bottom - kBarShortest));
    bottom = std::min(highest, std::max(bottom, top + kBarShortest));
  }
  bar_->setGeometry(x() + width() + kBarGap, top, kBarWidth, bottom - top);
}

void UpdateBodyView::settle_offset() {
  if (offset_ >= 0 && offset_ <= scroll_maximum_) return;
  // The page scrolls by the excess and the offset takes it back, so the text stays where the
  // player left it and the offset is within its range again.
  const int excess = offset_ < 0 ? offset_ : offset_ - scroll_maximum_;
  QAbstractScrollArea* page = page_of(this);
  if (page == nullptr) return;
  const int before = mapTo(page->viewport(), QPoint()).y();
  offset_ -= excess;
  page->verticalScrollBar()->setValue(page->verticalScrollBar()->value() + excess);
  // What the page could not scroll stays in the offset.
  offset_ += excess - (before - mapTo(page->viewport(), QPoint()).y());
  place_scroll_bar();
}

void UpdateBodyView::watch_surroundings() {
  for (const QPointer<QWidget>& outer : watched_) {
    if (outer != nullptr) outer->removeEventFilter(this);
  }
  watched_.clear();
  for (QWidget* outer = parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    outer->installEventFilter(this);
    watched_.emplace_back(outer);
    if (outer->isWindow() || outer == holder_) break;
  }
}

bool UpdateBodyView::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
      place_scroll_bar();
      break;
    case QEvent::ParentChange:
      watch_surroundings();
      place_scroll_bar();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void UpdateBodyView::wheelEvent(QWheelEvent* event) {
  // The bar scrolls the text while it can and ignores the wheel at the text's end, which
  // then goes on to the page as over a body shown whole.
  if (bar_ == nullptr || scroll_maximum_ == 0) {
    event->ignore();
    return;
  }
  static_cast<QObject*>(bar_.data())->event(event);
}

bool UpdateBodyView::read_step(ReadingStep step) {
  if (bar_ == nullptr || bar_->isHidden() || scroll_maximum_ == 0) return false;
  // The text moves where the player reads it: a sliver of the body at the view's edge (the
  // page went on past the text's end a moment ago) leaves the key to the page, which brings
  // the body back, as it took it away.
  QAbstractScrollArea* page = page_of(this);
  const int view = page != nullptr ? page->viewport()->height() : height();
  if (shown_part(this).height() * 2 < view) return false;
  place_scroll_bar();
  // The article comes up to use the page's view before its text moves, as the wheel over the
  // page brings it there and then reads its text: while its top (on the way down) or its
  // bottom (on the way up) stands inside the view and the text can still move that way, the
  // step (a line of the text, or the page's page) moves the page, no further than that edge of
  // the article reaches the view's; Home and End then take the text to its end as well.
  const bool down = step == ReadingStep::LineDown || step == ReadingStep::PageDown || step == ReadingStep::End;
  const bool text_moves = down ? bar_->value() < bar_->maximum() : bar_->value() > bar_->minimum();
  if (page != nullptr && text_moves) {
    const int top = mapTo(page->viewport(), QPoint()).y();
    const int room = down ? top : view - (top + height());
    if (room > 0) {
      QScrollBar* page_bar = page->verticalScrollBar();
      int move = room;
      if (step == ReadingStep::LineDown || step == ReadingStep::LineUp) move = std::min(room, kLineHeight);
      if (step == ReadingStep::PageDown || step == ReadingStep::PageUp) move = std::min(room, page_bar->pageStep());
      const int before = page_bar->value();
      page_bar->setValue(before + (down ? move : -move));
      place_scroll_bar();
      const bool whole_step = step != ReadingStep::Start && step != ReadingStep::End;
      if (page_bar->value() != before && whole_step) return true;
    }
  }
  return take_reading_step(*bar_, step);
}

void UpdateBodyView::paintEvent(QPaintEvent* event) {
  set_measured_width(width());
  // In the text's coordinates: the view shows the text from its offset down.
  const int offset = offset_;
  const QRect clip = event->rect().translated(0, offset);
  // What is drawn is taken in now, however far the slices have come: a frame shows the text
  // in sight, never an empty card.
  take_in_until(clip.bottom());
  QPainter painter(this);
  for (std::size_t i = block_at(clip.top()); i < blocks_.size() && tops()[i] <= clip.bottom(); ++i) {
    if (!layouts_.contains(i)) measure(i, true);
    const Block& block = blocks_[i];
    const Held& lines = layouts_.at(i);
    const int y = tops()[i] + block.top - offset;
    if (block.marker != 0) {
      painter.setFont(font_);
      painter.setPen(qcolor(color::kMutedText));
      painter.drawText(QRect(0, y, block.left, kLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       markers_[block.marker - 1]);
    }
    painter.setPen(qcolor(color::kText));
    for (int line = 0; line < lines.drawn_lines; ++line) lines.layout->lineAt(line).draw(&painter, QPointF(block.left, y));
    if (mark_ && hasFocus()) {
      // The focus mark: a ring around the link's words on each line they take.
      const int base = laid_out_base(i);
      for (int line = 0; line < lines.drawn_lines; ++line) {
        const QTextLine drawn = lines.layout->lineAt(line);
        const int start = std::max(mark_->start, base + text_position(lines.cuts, drawn.textStart()));
        const int end =
            std::min(mark_->end, base + text_position(lines.cuts, drawn.textStart() + drawn.textLength()));
        if (start >= end) continue;
        const qreal left = drawn.cursorToX(shown_position(lines.cuts, start - base));
        const qreal right = drawn.cursorToX(shown_position(lines.cuts, end - base));
        const qreal top = y + drawn.y() - (kLineHeight - drawn.height()) / 2;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(qcolor(color::kFocusMark), kMarkRing));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(block.left + std::min(left, right) - kMarkPadding, top + kMarkRing / 2,
                                       std::abs(right - left) + 2 * kMarkPadding, kLineHeight - kMarkRing),
                                kMarkRing * 2, kMarkRing * 2);
        painter.restore();
      }
    }
  }
  // Blocks taken in and laid out here for the first time change the height.
  note_height();
}

std::optional<std::pair<std::size_t, int>> UpdateBodyView::hit(QPoint point, bool on_character) const {
  if (point.y() < 0 || blocks_.empty()) return std::nullopt;
  point.ry() += offset_;  // in the text's coordinates
  const std::size_t index = block_at(point.y());
  const Block& block = blocks_[index];
  const Held& lines = *held(index);
  const QPoint local = point - QPoint(block.left, tops()[index] + block.top);
  for (int i = 0; i < lines.drawn_lines; ++i) {
    const QTextLine line = lines.layout->lineAt(i);
    const qreal top = line.y() - (kLineHeight - line.height()) / 2;
    if (local.y() < top || local.y() >= top + kLineHeight) continue;
    if (on_character && (local.x() < 0 || local.x() > line.naturalTextWidth())) return std::nullopt;
    const auto edge = on_character ? QTextLine::CursorOnCharacter : QTextLine::CursorBetweenCharacters;
    return std::pair(index, text_position(lines.cuts, line.xToCursor(local.x(), edge)));
  }
  // Above the block's first line, in its margin: its start.
  if (!on_character) return std::pair(index, block.start - laid_out_base(index));
  return std::nullopt;
}

const UpdateBodyView::Link* UpdateBodyView::link_at(QPoint point) const {
  if (point.y() < 0 || blocks_.empty()) return nullptr;
  const std::size_t under = block_at(point.y() + offset_);
  const Extra extra = extra_of(blocks_[under]);
  if (extra.links_begin == extra.links_end && carry_of(under) == nullptr && blocks_[under].carry_ready) return nullptr;
  const std::optional<std::pair<std::size_t, int>> at = hit(point, true);
  if (!at) return nullptr;
  const auto [index, position] = *at;
  const Carry* carry = carry_of(index);
  int own = position;
  if (carry != nullptr) {
    for (const Link& link : carry->links) {
      if (position >= link.start && position < link.end) return &link;
    }
    own -= static_cast<int>(carry->text.size());
  }
  for (int l = extra.links_begin; l < extra.links_end; ++l) {
    const Link& link = links_[static_cast<std::size_t>(l)];
    if (own >= link.start && own < link.end) return &link;
  }
  return nullptr;
}

QPoint UpdateBodyView::character_centre(std::size_t index, int position) const {
  if (index >= blocks_.size()) return {-1, -1};
  held(index);
  const Carry* carry = carry_of(index);
  const QPoint centre = centre_at(index, (carry != nullptr ? static_cast<int>(carry->text.size()) : 0) + position);
  return centre == QPoint(-1, -1) ? centre : centre - QPoint(0, offset_);
}

QPoint UpdateBodyView::centre_at(std::size_t index, int position) const {
  const Held& lines = *held(index);
  const Block& block = blocks_[index];
  const int shown = shown_position(lines.cuts, position);
  for (int i = 0; i < lines.drawn_lines; ++i) {
    const QTextLine line = lines.layout->lineAt(i);
    if (shown < line.textStart() || shown >= line.textStart() + line.textLength()) continue;
    const qreal left = line.cursorToX(shown);
    const qreal right = line.cursorToX(shown + 1);
    return QPointF(block.left + (left + right) / 2, tops()[index] + block.top + line.y() + line.height() / 2).toPoint();
  }
  // In the unfinished last line: the next piece draws it.
  if (lines.carry_from >= 0 && position >= lines.carry_from) return centre_at(index + 1, position - lines.carry_from);
  return {-1, -1};
}

std::vector<std::pair<QString, qreal>> UpdateBodyView::drawn_lines(std::size_t index) const {
  if (index >= blocks_.size()) return {};
  const Held& lines = *held(index);
  const Carry* carry = carry_of(index);
  const QString text = (carry != nullptr ? carry->text : QString()) + block_text(index);
  std::vector<std::pair<QString, qreal>> drawn;
  for (int i = 0; i < lines.drawn_lines; ++i) {
    const QTextLine line = lines.layout->lineAt(i);
    const int start = text_position(lines.cuts, line.textStart());
    const int end = text_position(lines.cuts, line.textStart() + line.textLength());
    drawn.emplace_back(text.mid(start, end - start), line.naturalTextWidth());
  }
  return drawn;
}

std::optional<qreal> UpdateBodyView::last_character_top() const {
  // Asked once the body is laid out: the question changes nothing of its layout.
  if (!laid_out() || blocks_.empty() || blocks_.back().length == 0) return std::nullopt;
  const std::size_t index = blocks_.size() - 1;
  const Held& lines = *held(index);
  const int last = static_cast<int>(lines.layout->text().size()) - 1;
  for (int i = 0; i < lines.layout->lineCount(); ++i) {
    const QTextLine line = lines.layout->lineAt(i);
    if (last >= line.textStart() && last < line.textStart() + line.textLength()) {
      return tops()[index] + blocks_[index].top + line.y();
    }
  }
  return std::nullopt;
}

bool UpdateBodyView::height_settled() const { return laid_out() && !geometry_pending_; }

bool UpdateBodyView::laid_out() const { return measured_width_ >= 0 && taken_in() && measured_ == blocks_.size(); }

std::size_t UpdateBodyView::blocks_held() const { return held_.size(); }

void UpdateBodyView::mouseMoveEvent(QMouseEvent* event) {
  setCursor(link_at(event->position().toPoint()) != nullptr ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QWidget::mouseMoveEvent(event);
}

void UpdateBodyView::mousePressEvent(QMouseEvent* event) {
  // A press in the text reads from there: the link that had the keys gives them up, and Tab
  // goes on from the place pressed.
  unmark_link();
  if (const std::optional<std::pair<std::size_t, int>> at = hit(event->position().toPoint(), false)) {
    place_ = laid_out_base(at->first) + at->second;
  }
  QWidget::mousePressEvent(event);
}

void UpdateBodyView::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  if (const Link* link = link_at(event->position().toPoint())) open(*link);
}

void UpdateBodyView::open(const Link& link) {
  if (!open_link_) return;
  const std::string target = link.target;  // the opener may redraw the page
  open_link_(target);
}

void UpdateBodyView::keyPressEvent(QKeyEvent* event) {
  // Enter on the link that has the keys opens it as a click on it does; any other key goes on
  // to the page's reading keys, Space among them (it reads on, as it does in a browser).
  const int key = event->key();
  const bool press = key == Qt::Key_Return || key == Qt::Key_Enter;
  if (mark_ && press && (event->modifiers() & ~Qt::KeypadModifier) == 0) {
    event->accept();
    if (!event->isAutoRepeat()) open(links_[mark_->link]);
    return;
  }
  QWidget::keyPressEvent(event);
}

void UpdateBodyView::focusInEvent(QFocusEvent* event) {
  // A click into the text (or on its bar) reads it from its start, or from the place pressed.
  if (event->reason() == Qt::MouseFocusReason) unmark_link();
  QWidget::focusInEvent(event);
}

void UpdateBodyView::focusOutEvent(QFocusEvent* event) {
  // The window going inactive or a popup over it keeps the link's keys for when it comes back.
  if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) unmark_link();
  QWidget::focusOutEvent(event);
}

bool UpdateBodyView::has_links() const {
  if (!has_links_) {
    has_links_ = std::ranges::any_of(*source_, [](const app::UpdateBlock& block) {
      return std::ranges::any_of(block.links, [](const app::UpdateLink& link) { return link.end > link.start; });
    });
  }
  return *has_links_;
}

int UpdateBodyView::laid_out_base(std::size_t index) const {
  // The carry is the text just before the block's own: `text_` holds the pieces one after the other.
  const Carry* carry = carry_of(index);
  return blocks_[index].start - (carry != nullptr ? static_cast<int>(carry->text.size()) : 0);
}

std::size_t UpdateBodyView::block_holding(int position) const {
  const auto after = std::ranges::upper_bound(blocks_, position, {}, &Block::start);
  return after == blocks_.begin() ? 0 : static_cast<std::size_t>(after - blocks_.begin() - 1);
}

bool UpdateBodyView::continues_link(std::size_t index, const Link& link) const {
  if (index == 0 || !blocks_[index].continues || link.start != 0) return false;
  const Extra before = extra_of(blocks_[index - 1]);
  for (int l = before.links_begin; l < before.links_end; ++l) {
    const Link& part = links_[static_cast<std::size_t>(l)];
    if (part.end == blocks_[index - 1].length && part.target == link.target) return true;
  }
  return false;
}

UpdateBodyView::Mark UpdateBodyView::mark_of(std::size_t index, std::size_t link) const {
  Mark mark{blocks_[index].start + links_[link].start, blocks_[index].start + links_[link].end, link};
  // Its parts in the pieces after, as far as it reaches (those pieces taken in for it).
  for (std::size_t part = link, next = index + 1; links_[part].end == blocks_[next - 1].length; ++next) {
    while (next >= blocks_.size() && take_in_one()) {
    }
    if (next >= blocks_.size() || !blocks_[next].continues) break;
    const Extra extra = extra_of(blocks_[next]);
    std::size_t found = links_.size();
    for (int l = extra.links_begin; l < extra.links_end && found == links_.size(); ++l) {
      const Link& candidate = links_[static_cast<std::size_t>(l)];
      if (candidate.start == 0 && candidate.target == links_[part].target) found = static_cast<std::size_t>(l);
    }
    if (found == links_.size()) break;
    part = found;
    mark.end = blocks_[next].start + links_[part].end;
  }
  return mark;
}

bool UpdateBodyView::mark_next_link(bool forward) {
  // The stops of a block that lie beyond `from` that way; the nearest of them.
  auto nearest_in = [&](std::size_t index, int from) -> std::optional<std::size_t> {
    const Block& block = blocks_[index];
    const Extra extra = extra_of(block);
    std::optional<std::size_t> best;
    for (int l = extra.links_begin; l < extra.links_end; ++l) {
      const Link& link = links_[static_cast<std::size_t>(l)];
      const int start = block.start + link.start;
      if (link.end <= link.start || (forward ? start <= from : start >= from) || continues_link(index, link)) continue;
      if (!best || (forward ? link.start < links_[*best].start : link.start > links_[*best].start)) {
        best = static_cast<std::size_t>(l);
      }
    }
    return best;
  };
  // From the marked link, else from the place pressed (a link that starts there is after
  // it), else from the text's start or end.
  std::optional<int> at = mark_ ? std::optional(mark_->start) : place_;
  if (at && !mark_ && forward) --*at;
  std::optional<Mark> found;
  if (forward) {
    const int from = at.value_or(-1);
    for (std::size_t index = at ? block_holding(std::max(from, 0)) : 0;; ++index) {
      while (index >= blocks_.size() && take_in_one()) {
      }
      if (index >= blocks_.size()) break;
      if (const std::optional<std::size_t> link = nearest_in(index, from)) {
        found = mark_of(index, *link);
        break;
      }
    }
  } else {
    if (!at) {
      while (take_in_one()) {
      }
    }
    const int from = at.value_or(INT_MAX);
    for (std::size_t index = at ? block_holding(from) + 1 : blocks_.size(); index > 0; --index) {
      if (const std::optional<std::size_t> link = nearest_in(index - 1, from)) {
        found = mark_of(index - 1, *link);
        break;
      }
    }
  }
  // Blocks taken in for the search change the height counted.
  note_height();
  if (!found) return false;
  mark_ = *found;
  place_.reset();
  update();
  return true;
}

void UpdateBodyView::unmark_link() {
  place_.reset();
  if (!mark_) return;
  mark_.reset();
  update();
}

std::optional<std::string> UpdateBodyView::marked_target() const {
  if (!mark_) return std::nullopt;
  return links_[mark_->link].target;
}

std::optional<QRect> UpdateBodyView::marked_link_rect() const {
  if (!mark_ || measured_width_ < 0) return std::nullopt;
  // A character of the link's last line may stand in a piece's unfinished last line, which
  // the next piece draws: that piece is taken in too.
  while (block_holding(mark_->end - 1) + 1 >= blocks_.size() && take_in_one()) {
  }
  auto centre = [&](int position) {
    const std::size_t index = block_holding(position);
    held(index);
    return centre_at(index, position - laid_out_base(index));
  };
  const QPoint first = centre(mark_->start);
  const QPoint last = centre(mark_->end - 1);
  if (first == QPoint(-1, -1) || last == QPoint(-1, -1)) return std::nullopt;
  const int top = std::min(first.y(), last.y()) - kLineHeight / 2;
  const int bottom = std::max(first.y(), last.y()) + kLineHeight / 2;
  return QRect(0, top - offset_, width(), bottom - top);
}

std::optional<QRect> UpdateBodyView::scroll_to_marked_link() {
  const std::optional<QRect> at = marked_link_rect();
  if (!at || scroll_maximum_ == 0) return at;
  // The part of the view the window shows, a line in from its edges; the whole view when
  // too little of it shows (the page brings the view to the link then).
  QRect room = shown_part(this);
  if (room.height() < 4 * kLineHeight) room = rect();
  room.adjust(0, kLineHeight, 0, -kLineHeight);
  if (at->top() >= room.top() && at->bottom() <= room.bottom()) return at;
  const int text_top = at->top() + offset_;
  const int wanted = at->top() < room.top() || at->height() > room.height() ? text_top - room.top()
                                                                            : text_top + at->height() - room.bottom() - 1;
  const int offset = std::clamp(wanted, 0, scroll_maximum_);
  if (offset != offset_) {
    offset_ = offset;
    place_scroll_bar();
    update();
  }
  return marked_link_rect();
}

QVariant UpdateBodyView::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Where the keys are: a scroll area that brings the view into sight shows the marked link.
  if (query == Qt::ImCursorRectangle && mark_) {
    if (const std::optional<QRect> at = marked_link_rect()) return *at;
  }
  return QWidget::inputMethodQuery(query);
}

}  // namespace mirval::ui
