#pragma once

// The game-updates page's cards: one article with its Markdown body as plain-text blocks,
// and the empty state. Text reaches the toolkit as plain characters with character
// formats, never as rich text; a click inside a link's range hands the link's target to
// the opener (the launcher's `open_external_link`, which checks it again).

#include <QTextLayout>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/update_body.h"
#include "core/feed/feed_page.h"
#include "core/launch/language.h"

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

using FeedLinkOpener = std::function<void(const std::string& target)>;

// One card, object name "game-update-<entry id>". `first` leaves out the separating top
// border. Built once per shown list, never per paint. With `check_layout` (the view
// state's layout self-check) the card and its text blocks carry their layout checks.
QWidget* render_feed_entry(const feed::Entry& entry, launch::Language language, bool first, FeedLinkOpener open_link,
                           bool check_layout = false);
// The same in the launcher's language and self-check mode, links opened through the launcher.
QWidget* render_feed_entry(const feed::Entry& entry, const std::weak_ptr<app::Launcher>& launcher, bool first);

// One block of a body; its text element is named "game-update-block-<index>".
QWidget* render_update_block(const app::UpdateBlock& block, std::size_t index, FeedLinkOpener open_link,
                             bool check_layout = false);

// The empty list: "Loading updates…" until a first page arrived, then "No updates…".
QWidget* render_feed_empty_state(launch::Language language, bool loaded);

// The cards of a shown list, one below the other, kept by entry id: showing a list again
// builds only the cards whose entry (or place as the first card) changed, so a redraw of
// an unchanged list parses nothing.
class FeedCardList : public QWidget {
 public:
  explicit FeedCardList(QWidget* parent = nullptr);
  void show_entries(const std::vector<feed::Entry>& entries, launch::Language language, FeedLinkOpener open_link);
  // Cards built since the list was made.
  std::uint64_t cards_built() const { return built_; }

 private:
  struct Shown {
    feed::Entry entry;
    bool first = false;
    launch::Language language = launch::Language::Russian;
    QWidget* card = nullptr;
  };
  std::vector<Shown> shown_;
  std::uint64_t built_ = 0;
};

// The interactive text of one block, drawn from a text layout at a line height of 1.6.
class UpdateText : public QWidget {
 public:
  UpdateText(const app::UpdateBlock& block, FeedLinkOpener open_link, QWidget* parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The plain text shown (line feeds as line separators).
  QString shown_text() const;
  // The centre of the character at a UTF-16 position, for clicks in tests and checks.
  QPoint character_centre(int position) const;
  // Where the text layout puts the top of the last character, in the widget's coordinates
  // at its current width; nothing for an empty text or a character on no line.
  std::optional<qreal> last_character_top() const;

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
  int lay_out(int width) const;
  const Link* link_at(QPoint point) const;

  QString text_;
  QFont font_;
  QList<QTextLayout::FormatRange> formats_;
  std::vector<Link> links_;
  FeedLinkOpener open_link_;
  mutable std::unique_ptr<QTextLayout> layout_;
  mutable int laid_out_width_ = -1;
  mutable int laid_out_height_ = 0;
};

}  // namespace mirval::ui
