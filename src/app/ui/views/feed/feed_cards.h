#pragma once

// The game-updates page's cards: one article with its Markdown body as plain-text blocks
// (one text element for the whole body, see update_body_view.h), and the empty state. Text
// reaches the toolkit as plain characters with character formats, never as rich text; a
// click inside a link's range hands the link's target to the opener (the launcher's
// `open_external_link`, which checks it again).

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/model/update_body.h"
#include "app/ui/views/feed/update_body_view.h"
#include "core/feed/feed_page.h"
#include "core/launch/language.h"

namespace mirval::ui {

// One card, object name "game-update-<entry id>"; its body is the `UpdateBodyView` named
// "game-update-body". `first` leaves out the separating top border. Built once per shown
// list, never per paint. With `check_layout` (the view state's layout self-check) the card
// and its body carry their layout checks.
QWidget* render_feed_entry(const feed::Entry& entry, launch::Language language, bool first, FeedLinkOpener open_link,
                           bool check_layout = false);

// The empty list: "Loading updates…" until a first page arrived, then "No updates…".
QWidget* render_feed_empty_state(launch::Language language, bool loaded);

// The cards of a shown list, one below the other, kept by entry id: showing a list again
// builds only the cards whose entry, rendering, place as the first card, language or check
// mode changed, removes those of entries no longer listed and puts new ones in their places,
// so that a redraw of an unchanged list parses nothing and "show more" or a refresh costs the
// cards it adds, never a rebuild per card of the list already shown.
//
// The list places its cards itself, one below the other at the list's width, from each
// card's height at that width, which it keeps: a card is measured when it comes, when its own
// layout changed and when the width changes, so that a card that grows or a page of cards
// added costs those cards and the moves of the cards below them, never a measurement of every
// card of the list (a box layout asks each of its items again on every change of any).
// Object name "game-update-cards".
class FeedCardList : public QWidget {
 public:
  explicit FeedCardList(QWidget* parent = nullptr);
  // Says whether any card came or went.
  bool show_entries(const std::vector<feed::Entry>& entries, launch::Language language, FeedLinkOpener open_link,
                    bool check_layout = false);
  // The shown cards, top to bottom.
  std::vector<QWidget*> cards() const;
  // Cards built since the list was made.
  std::uint64_t cards_built() const { return built_; }
  // Cards measured (at any width) or moved since the list was made: the list's own work,
  // which a change costs in the cards it touches.
  std::uint64_t card_work() const { return work_; }
  // A card of the list says that its height may have changed.
  void card_changed(const QWidget* card);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Shown {
    feed::Entry entry;
    bool first = false;
    launch::Language language = launch::Language::Russian;
    bool check_layout = false;
    QWidget* card = nullptr;
    int top = 0;
    int height = -1;  // at `width_`; -1 until measured
  };
  int measure(const QWidget* card, int width) const;
  // Measures the cards marked changed and moves those from the first of them down.
  void place();
  void mark_changed(std::size_t index);

  std::vector<Shown> shown_;
  std::unordered_map<const QWidget*, std::size_t> index_;  // a shown card's place in `shown_`
  std::vector<std::size_t> changed_;                        // places of cards to measure again
  int width_ = -1;                                          // the width the heights are for
  int total_ = 0;
  // The list's height at another width a layout asked about, until any card changes.
  mutable int other_width_ = -1;
  mutable int other_total_ = 0;
  mutable std::vector<int> other_heights_;
  bool walk_all_ = false;  // cards may have moved anywhere: place them all
  std::uint64_t built_ = 0;
  mutable std::uint64_t work_ = 0;
};

}  // namespace mirval::ui
