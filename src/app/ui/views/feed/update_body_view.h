#pragma once

// The blocks of one article body drawn as one text element, however long the article: the
// blocks are laid out a few milliseconds at a time between the window's other work, and
// until then take the height their length suggests; only the blocks in sight are drawn, and
// only a bounded number keep their laid-out lines. A click inside a link's range hands the
// link's target to the opener.

#include <QElapsedTimer>
#include <QFont>
#include <QTextLayout>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/update_body.h"

namespace mirval::ui {

using FeedLinkOpener = std::function<void(const std::string& target)>;

class UpdateBodyView : public QWidget {
 public:
  UpdateBodyView(const std::vector<app::UpdateBlock>& blocks, FeedLinkOpener open_link, QWidget* parent = nullptr);
  ~UpdateBodyView() override;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The blocks as laid out: an article's blocks, a long one cut into pieces.
  std::size_t block_count() const { return blocks_.size(); }
  // A block's text as shown (line feeds as line separators) and its marker.
  QString block_text(std::size_t index) const;
  QString block_marker(std::size_t index) const;
  // The centre of a block's character at a UTF-16 position, in the view's coordinates;
  // (-1, -1) for a position on no line.
  QPoint character_centre(std::size_t index, int position) const;
  // Where the last block's last character starts vertically, in the view's coordinates at
  // its current width; nothing for an empty body.
  std::optional<qreal> last_character_top() const;
  // Every block is laid out at the view's width and the height is the laid-out one.
  bool laid_out() const;
  // Laid out, and the layout told of the height (the view's own height follows once the
  // window's layout has run).
  bool height_settled() const;
  // Blocks that hold their laid-out lines now.
  std::size_t blocks_held() const;

  // From now on every block is laid out as soon as the width is known (the layout
  // self-check judges final heights).
  void lay_out_at_once();

  // Lays out blocks of the views waiting for it until `budget_ms` has passed; says whether
  // any view still waits. The window does this by itself between its other work.
  static bool lay_out_pending(int budget_ms);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Link {
    int start = 0;
    int end = 0;
    std::string target;
  };
  struct Block {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    std::vector<Link> links;
    QString marker;
    bool heading = false;
    int top = 0;   // the margin above the block
    int left = 0;  // the room for the marker
    int hard_lines = 1;
    int height = -1;  // of its text at the measured width; unknown until laid out
    std::unique_ptr<QTextLayout> layout;  // at the measured width, while in the held set
    // A long block's pieces flow into each other: a piece followed by another of the same
    // block leaves its last line unfinished, and the next lays that line out again at its
    // start, so the lines break where one layout of the whole block would break them.
    bool continues = false;  // a piece after the first
    bool continued = false;  // a piece before the last
    bool carry_ready = true;  // `carried` holds the previous piece's last line at the measured width
    QString carried;
    QList<QTextLayout::FormatRange> carried_formats;
    std::vector<Link> carried_links;  // positions in the laid-out text, which starts with `carried`
    int drawn_lines = 0;  // lines drawn: all but an unfinished last one
    int carry_from = -1;  // where in the laid-out text the unfinished last line starts; -1 none
  };
  friend class BodyLayoutQueue;

  int text_width(const Block& block, int width) const;
  int estimate(const Block& block, int width) const;
  int block_height(const Block& block) const;
  // Lays out one block at the measured width, keeping the lines when `hold`; says whether
  // its height (or that of an earlier piece it needed) differs from the one counted before.
  bool measure(std::size_t index, bool hold) const;
  // The centre of the character at a position of a block's laid-out text.
  QPoint centre_at(std::size_t index, int position) const;
  // Measures blocks in reading order until the clock passes `until_ms`; says whether all are.
  bool measure_some(const QElapsedTimer& clock, qint64 until_ms);
  void set_measured_width(int width);
  // The y of every block's top (margin included) at the measured width.
  const std::vector<int>& tops() const;
  std::size_t block_at(int y) const;
  const Link* link_at(QPoint point) const;
  void heights_changed() const;

  mutable std::vector<Block> blocks_;  // laid out on demand, also when asked for sizes
  QFont font_;
  QFont heading_font_;
  qreal average_char_ = 8;
  FeedLinkOpener open_link_;
  int measured_width_ = -1;
  bool at_once_ = false;
  std::size_t next_to_measure_ = 0;
  mutable std::vector<int> tops_;
  mutable bool tops_valid_ = false;
  mutable int total_ = 0;
  mutable std::vector<std::size_t> held_;  // blocks holding lines, oldest first
  mutable bool geometry_pending_ = false;
};

}  // namespace mirval::ui
