#pragma once

// The blocks of one article body drawn as one text element, however long the article: the
// blocks are taken in from the article's rendering and laid out a bounded slice at a time
// between the window's other work, and until then take the height their length suggests;
// only the blocks in sight are drawn, and only a bounded number keep their laid-out lines.
// No event does work that grows with the body: a slice ends after a few milliseconds or a
// fixed number of blocks, whichever comes first, and a paint takes in and lays out only what
// it draws. A click inside a link's range hands the link's target to the opener.
//
// A body taller than `kBoundedHeight` stands at that height and scrolls its text within it
// by an offset, with a scroll bar of its own beside it in the card's margin: no widget is
// ever taller than the bound, whatever the article, so that a page of many long articles
// stays within the height the toolkit lets a widget have. The bar spans only the part of
// the body the window shows, wherever the page stands, and maps the whole text: its handle
// at the bar's top shows the text's start in that part, at its bottom the text's end, so a
// drag along what the player sees reaches every line. The wheel over it scrolls the text to
// its end and then goes on to the page; the reading keys (reading_keys.h) take the same road
// once the player clicked into the text.
//
// The links of the text are the page's controls too: Tab and Shift+Tab step through them in
// reading order with the page's other controls (the page's list leads the way from one body
// to the next, see feed_cards.h), the link that has the keys draws the focus mark around its
// words, and Enter opens it as a click on it does (Space reads on).

#include <QElapsedTimer>
#include <QFont>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/model/update_body.h"
#include "app/ui/views/feed/reading_keys.h"

class QScrollBar;

namespace mirval::ui {

using FeedLinkOpener = std::function<void(const std::string& target)>;

class UpdateBodyView : public QWidget {
 public:
  // The tallest a body stands in its card; a taller text scrolls within it. A widget may be
  // 16,777,215 px tall at most (QWIDGETSIZE_MAX), and the page's list holds every card one
  // below the other: a card is at most this bound plus its title, date and margins (about
  // 110 px with a one-line title), so 16,777,215 / 6,110 = 2,745 cards of long articles,
  // 137 "show more" pages of 20 of them, fit before the list reaches the limit, while a
  // body of a few window heights (a window is 600-1,000 px tall) is still shown whole.
  static constexpr int kBoundedHeight = 6000;
  // The height a body takes for its text's height: the whole text, or the bound.
  static int shown_height(int text_height) { return std::min(text_height, kBoundedHeight); }

  // The blocks stay the rendering's: the view takes them in a slice at a time.
  UpdateBodyView(std::shared_ptr<const std::vector<app::UpdateBlock>> blocks, FeedLinkOpener open_link,
                 QWidget* parent = nullptr);
  ~UpdateBodyView() override;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The blocks taken in so far: an article's blocks, a long one cut into pieces.
  std::size_t block_count() const { return blocks_.size(); }
  // Every block of the article is taken in.
  bool taken_in() const { return next_source_ >= source_->size() && !splitting_; }
  // A block's text as shown (line feeds as line separators) and its marker.
  QString block_text(std::size_t index) const;
  QString block_marker(std::size_t index) const;
  // The centre of a block's character at a UTF-16 position, in the view's coordinates;
  // (-1, -1) for a position on no line.
  QPoint character_centre(std::size_t index, int position) const;
  // The lines a block draws, in order: the text of each (a piece's first line starts with the
  // unfinished last line of the piece before it) and its natural width.
  std::vector<std::pair<QString, qreal>> drawn_lines(std::size_t index) const;
  // Where the last block's last character starts vertically, from the top of the text (the
  // view's top when it is not scrolled) at its current width; nothing for an empty body or
  // one not laid out yet.
  std::optional<qreal> last_character_top() const;
  // The height of the laid-out text at the view's width; nothing until it is laid out.
  std::optional<int> text_height() const;
  // How far the text is scrolled up within the view, and how far it can be: the text's
  // height (laid out or estimated) less the view's; both 0 for a body shown whole. While the
  // player drags the bar the offset may pass either end by as much of the body as is out of
  // sight, so that the text's start or end stands in the part shown; once the drag ends the
  // page is scrolled by the excess and the offset comes back within its range.
  int scroll_offset() const { return offset_; }
  int scroll_maximum() const { return scroll_maximum_; }
  // Moves the text by a reading step through its own bar, as the wheel moves it (the page
  // follows where the bar maps past the part in sight), once the view stands on it: while the
  // view's top (on the way down) or its bottom (up) still shows what is around the article,
  // the step scrolls the page to bring the article's edge there first. False when the text
  // cannot move that way (shown whole, or at that end already) or less than half the page's
  // view shows it.
  bool read_step(ReadingStep step);
  // The text holds a link. Asked of the article once; no block is taken in for it.
  bool has_links() const;
  // Gives the keys' mark to the next link in reading order (`forward`) or the one before: from
  // the link marked, else from the place the player pressed in the text, else from the text's
  // start (its end). Takes in only the blocks up to the link found (all of them to find the
  // last from the end). False when there is none that way; the mark is left as it was then.
  bool mark_next_link(bool forward);
  // Takes the mark and the place pressed away.
  void unmark_link();
  bool link_marked() const { return mark_.has_value(); }
  // The player pressed in the text since a link last had the keys.
  bool placed_by_press() const { return place_.has_value(); }
  // The marked link's target and where the view shows its first and last character (the
  // text's offset counted); nothing when none is marked.
  std::optional<std::string> marked_target() const;
  std::optional<QRect> marked_link_rect() const;
  // Scrolls the text within the view (a text taller than the bound) so that the marked link
  // stands in the part of the view the window shows, or in the view when none of it is shown;
  // the link's place in the view then, as `marked_link_rect`.
  std::optional<QRect> scroll_to_marked_link();
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  // Every block is laid out at the view's width and the height is the laid-out one.
  bool laid_out() const;
  // Laid out, and the layout told of the height (the view's own height follows once the
  // window's layout has run).
  bool height_settled() const;
  // Blocks that hold their laid-out lines now.
  std::size_t blocks_held() const;

  // Inside a list that places it: the view follows the widgets up to `holder` (its card) by
  // itself, and the list has it follow the rest (`follow_surroundings`) while it is in or
  // near the page's view, so that a scroll of the page costs only the bodies near the view.
  void follow_from(QWidget* holder);
  // The widgets around the view moved or resized: its bar follows the part in sight.
  void follow_surroundings();
  // How often any view of this process placed its bar. Tests count it per scroll of the page.
  static std::uint64_t bar_placements();

  // The work every view of this process has done so far, in blocks: one for each block
  // taken in, one for each layout of a block. Tests count it per event of the window.
  static std::uint64_t work_done();

  // Lays out blocks of the views waiting for it until `budget_ms` has passed; says whether
  // any view still waits. The window does this by itself between its other work.
  static bool lay_out_pending(int budget_ms);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Link {
    int start = 0;
    int end = 0;
    std::string target;
  };
  // One block in a few words: its text, formats and links are ranges of the view's shared
  // stores, so that a body of half a million one-letter blocks stays small (28 bytes each).
  struct Block {
    int start = 0;  // in `text_`
    int length = 0;
    int height = -1;  // of its text at the measured width; unknown until laid out
    int hard_lines = 1;
    int extra = -1;  // its formats and links in `extras_`; -1 for none
    std::uint32_t marker = 0;  // 1 + its index in `markers_`; 0 for none
    std::uint8_t top = 0;      // the margin above the block
    std::uint8_t left = 0;     // the room for the marker
    bool heading : 1 = false;
    // A long block's pieces flow into each other: a piece followed by another of the same
    // block leaves its last line unfinished, and the next lays that line out again at its
    // start, so the lines break where one layout of the whole block would break them.
    bool continues : 1 = false;    // a piece after the first
    bool continued : 1 = false;    // a piece before the last
    bool carry_ready : 1 = true;   // the previous piece's last line at the measured width is known
  };
  // Where a block's formats and links are in their stores, positions from the block's start.
  struct Extra {
    int formats_begin = 0;
    int formats_end = 0;
    int links_begin = 0;
    int links_end = 0;
  };
  // The previous piece's unfinished last line that a piece lays out at its start.
  struct Carry {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    std::vector<Link> links;  // positions in the laid-out text, which starts with `text`
  };
  // A block's laid-out lines, kept while it is in the held set.
  struct Held {
    std::unique_ptr<QTextLayout> layout;
    int drawn_lines = 0;  // lines drawn: all but an unfinished last one
    int carry_from = -1;  // where in the laid-out text the unfinished last line starts; -1 none
    std::vector<int> cuts;  // where a line is broken at the edge (see the .cpp)
  };
  // A link as a stop of the keys: the range of `text_` it covers (a link cut where a long
  // block is cut into pieces is one stop over its parts) and its first part in `links_`.
  struct Mark {
    int start = 0;
    int end = 0;
    std::size_t link = 0;
  };
  friend class BodyLayoutQueue;
  friend class HeightAnnouncer;

  int text_width(const Block& block, int width) const;
  int estimate(const Block& block, int width) const;
  int block_height(const Block& block) const;
  // The height at `width` the blocks not yet taken in are counted with, from those taken in.
  int rest_estimate(int taken_height, int width) const;
  // Takes in the next block of the article, or the next piece of a long one; false when all are.
  bool take_in_one() const;
  // Adds a block, or a piece of the article's block `index`.
  void add_piece(const app::UpdateBlock& source, std::size_t index, bool first, bool last) const;
  // The format of a span's style, shared by every span of that style.
  QTextCharFormat style_of(const app::UpdateSpan& span) const;
  // Takes in blocks until those taken in reach `y` or all are.
  void take_in_until(int y) const;
  const Carry* carry_of(std::size_t index) const;
  Extra extra_of(const Block& block) const { return block.extra < 0 ? Extra{} : extras_[static_cast<std::size_t>(block.extra)]; }
  // Lays out one block at the measured width, keeping the lines when `hold`; says whether
  // its height (or that of an earlier piece it needed) differs from the one counted before.
  bool measure(std::size_t index, bool hold) const;
  const Held* held(std::size_t index) const;
  // The centre of the character at a position of a block's laid-out text.
  QPoint centre_at(std::size_t index, int position) const;
  // Takes in and measures blocks in reading order until the clock passes `until_ms` or
  // `units` blocks are done; says whether all are.
  bool measure_some(const QElapsedTimer& clock, qint64 until_ms, std::size_t units);
  void set_measured_width(int width);
  // The y of every block's top (margin included) at the measured width.
  const std::vector<int>& tops() const;
  std::size_t block_at(int y) const;
  // The block under a point of the view and the position of its laid-out text there: of the
  // character under it (`on_character`; none off the text), or of the nearest place between
  // characters on its line (the block's start in its margin).
  std::optional<std::pair<std::size_t, int>> hit(QPoint point, bool on_character) const;
  const Link* link_at(QPoint point) const;
  // Hands a link's target to the opener: a click on the link and Enter on its mark alike.
  void open(const Link& link);
  // The block (a piece of a long one) whose text holds a position of `text_`.
  std::size_t block_holding(int position) const;
  // The part of a link cut at the start of its block goes on from the block before.
  bool continues_link(std::size_t block, const Link& link) const;
  // The stop whose first part is `links_[link]` in `block`, its parts after it joined.
  Mark mark_of(std::size_t block, std::size_t link) const;
  // The text's position of a block's laid-out position (its carry counted).
  int laid_out_base(std::size_t block) const;
  // The height at a width (the view's own: the laid-out one, the rest estimated), asking nothing.
  int height_at(int width) const;
  // Tells the layout of a changed height, once per turn of the event loop (see the .cpp).
  void note_height() const;
  void announce_height();
  // Makes the scroll range and offset follow the text's height and the view's: a range over
  // the text past the view's height when the text is taller than the bound.
  void follow_text_height() const;
  // Shows the scroll bar (made on first use) or hides it; with the height announcement.
  void show_scroll_bar(bool shown);
  // Spans the bar over the part of the view in sight and sets its range and value from the
  // offset, which it keeps showing text wherever the view is in sight.
  void place_scroll_bar() const;
  // Follows the widgets around the view, whose moves and resizes change what part is in sight.
  void watch_surroundings();
  // Brings an offset past its range back within it by scrolling the page as far instead.
  void settle_offset();

  // The long block being taken in a piece at a time (the one before `next_source_`): where its
  // next piece starts in its text, the next of its spans and links to meet and those met
  // that reach past the pieces taken in.
  struct Splitting {
    std::size_t start = 0;
    std::size_t next_span = 0;
    std::size_t next_link = 0;
    std::vector<std::size_t> open_spans;
    std::vector<std::size_t> open_links;
  };

  std::shared_ptr<const std::vector<app::UpdateBlock>> source_;
  mutable std::size_t next_source_ = 0;  // the next block of `source_` to take in
  mutable std::optional<Splitting> splitting_;
  mutable std::vector<Block> blocks_;  // taken in and laid out on demand, also when asked for sizes
  mutable QString text_;
  mutable std::vector<QTextLayout::FormatRange> formats_;
  mutable std::vector<Link> links_;
  mutable std::vector<Extra> extras_;
  mutable std::vector<QString> markers_;
  struct Style {
    std::optional<std::uint32_t> color;
    std::optional<int> weight;
    QTextCharFormat format;
  };
  mutable std::vector<Style> styles_;
  mutable std::unordered_map<std::size_t, Carry> carries_;  // by the piece that lays it out
  mutable std::unordered_map<std::size_t, Held> layouts_;
  mutable std::deque<std::size_t> held_;  // blocks holding lines, oldest first
  QFont font_;
  QFont heading_font_;
  qreal average_char_ = 8;
  FeedLinkOpener open_link_;
  int measured_width_ = -1;
  std::size_t next_to_measure_ = 0;
  mutable std::size_t measured_ = 0;  // blocks whose height is known
  mutable std::vector<int> tops_;
  mutable bool tops_valid_ = false;
  mutable int total_ = 0;  // the height of the blocks taken in, at the measured width
  mutable bool geometry_pending_ = false;
  // The last heights the layouts were given, by width, and the last one they were told of.
  struct Answer {
    int width = -1;
    int height = 0;
  };
  mutable std::array<Answer, 4> answers_{};
  mutable std::size_t next_answer_ = 0;
  mutable int announced_width_ = -1;
  mutable int announced_ = 0;
  // The last height asked for at another width than the measured one, and for how many blocks.
  mutable int asked_width_ = -1;
  mutable std::size_t asked_blocks_ = 0;
  mutable int asked_total_ = 0;
  // The bounded form: the text's offset and its range; the bar, made when first needed, is
  // the card's (beside the view, in the card's margin), or the view's own without a card.
  mutable int offset_ = 0;
  mutable int scroll_maximum_ = 0;
  mutable QPointer<QScrollBar> bar_;
  // The top of the part of the view in sight, in the view's coordinates, as the bar was last
  // placed: the bar's value is the offset plus this.
  mutable int seen_top_ = 0;
  std::vector<QPointer<QWidget>> watched_;
  QPointer<QWidget> holder_;  // the last widget up the tree the view watches; none: up to the window
  std::optional<Mark> mark_;  // the link that has the keys
  std::optional<int> place_;  // where in `text_` the player last pressed, while no link has the keys
  mutable std::optional<bool> has_links_;
};

}  // namespace mirval::ui
