#pragma once

// The game-updates page's cards: one article with its Markdown body as plain-text blocks
// (one text element for the whole body, see update_body_view.h), and the empty state. Text
// reaches the toolkit as plain characters with character formats, never as rich text; a
// click inside a link's range hands the link's target to the opener (the launcher's
// `open_external_link`, which checks it again).

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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
// card's height at that width, which it keeps: a card is measured when it comes and when its
// own layout changed, so that a card that grows or a page of cards added costs those cards,
// never a measurement of every card of the list (a box layout asks each of its items again
// on every change of any).
//
// A new width costs the cards in and near the page's view (a view height either side): those
// are measured and placed at once; every other card keeps its widget as it stood and counts
// with its last measured height scaled to the new width, until the view comes near it or an
// idle slice of a few cards, top to bottom, measures and places it. What the player reads
// stays put: the card at the top of the view keeps its place in the window whatever changes
// around it (cards above it measured anew or rebuilt, a row shown or hidden above the view).
// A card left standing at an old width never shows in the view: it is moved clear of it. Only the cards in and near the view follow the page's scrolling (their bodies'
// own bars). Cards of entries no longer listed leave at once where the player could see them,
// the others a slice at a time. Object name "game-update-cards".
//
// The links of the cards' bodies are the page's controls in the list's place among them:
// Tab gives the keys to the first link of the list and on from one link to the next, card
// after card, and past the last to the control after the list; Shift+Tab goes back the same
// way. A step looks only as far as the next link: the article that has the keys from its
// link (or from the place clicked in it) on, then each card after it, which says at once
// whether its article holds a link. The card of the link that takes the keys is placed, and the page
// scrolls to show the link. Only the player's Tab does this: the toolkit's step on from a
// control hidden or disabled while it had the keys gives them to the page.
class FeedCardList : public QWidget {
 public:
  explicit FeedCardList(QWidget* parent = nullptr);
  // Says whether any card came or went.
  bool show_entries(const std::vector<feed::Entry>& entries, launch::Language language, FeedLinkOpener open_link,
                    bool check_layout = false);
  // The shown cards, top to bottom.
  std::vector<QWidget*> cards() const;
  // The cards standing where the list places them at its width, top to bottom: what the
  // player's window lays out (a card waiting for its turn at a new width is not among them).
  std::vector<QWidget*> placed_cards() const;
  // Every card is measured and stands where the list places it at its width, and no card of
  // an earlier list is left to take down.
  bool settled() const;
  // Cards built since the list was made.
  std::uint64_t cards_built() const { return built_; }
  // Cards measured (at any width), moved or taken down since the list was made: the list's
  // own work, which a change costs in the cards it touches.
  std::uint64_t card_work() const { return work_; }
  // Entries' bodies read to tell whether a card stays: a list shown again reads none under a
  // rendering it already shows, so what it costs does not grow with the bodies listed.
  std::uint64_t bodies_read() const { return bodies_read_; }
  // A card of the list says that its height may have changed.
  void card_changed(const QWidget* card);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void focusInEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Shown {
    feed::Entry entry;
    bool first = false;
    launch::Language language = launch::Language::Russian;
    bool check_layout = false;
    QWidget* card = nullptr;
    UpdateBodyView* body = nullptr;  // none while the body is being rendered
    int top = 0;
    int height = -1;       // at `width_`, measured or estimated; -1 until first measured
    bool exact = false;    // `height` is measured at `width_`
    int base_height = 0;   // the last measured height and the width it was measured at
    int base_width = 0;
    bool base_holds = false;  // nothing in the card changed since it was measured
    QRect at;  // where the card's widget stands, as the list last put it
  };
  // Where the player reads: the card at the top of the view and how far down it the view's
  // top stands, as a share of its height; and where the view's top stood in the list and in
  // the window, which is where that point is kept (a view moved in the window, a row shown
  // above it, is told from a page scrolled by the first).
  struct Anchor {
    std::size_t index = 0;
    double share = 0;
    int view_top = 0;
    int window_top = 0;
  };
  // The card stays for `entry` at a place whose first-ness, language and check mode are given.
  bool keeps(const Shown& shown, const feed::Entry& entry, bool first, launch::Language language,
             bool check_layout) const;
  // Every card is measured and stands where the list places it.
  bool placed() const;
  // The card is measured at the list's width and its widget stands at its place.
  bool stands(const Shown& shown) const;
  // Moves and sizes a card's widget, counted as the list's work.
  void put(Shown& shown, const QRect& where);
  int measure(const QWidget* card, int width) const;
  int estimate(const Shown& shown, int width) const;
  void take_measure(Shown& shown);
  // The part of the list the page's view shows, in the list's coordinates; none without a page.
  std::optional<QRect> view() const;
  // The view's top in the window; none without a page.
  std::optional<int> view_in_window() const;
  std::optional<Anchor> anchor_at(int view_top) const;
  // The range of cards that meet [top, bottom).
  std::pair<std::size_t, std::size_t> cards_between(int top, int bottom) const;
  void retop(std::size_t from);
  // Measures the cards marked changed, then those in and near the view and up to `extra` more
  // from the sweep's place (while `slice` has not run its time); moves the cards it measured
  // and those near the view where they belong, and keeps the anchor's card where it stands in
  // the view.
  void place(std::size_t extra = 0, const QElapsedTimer* slice = nullptr);
  // Has the layouts around take the list's height at once, then `follow_page`.
  void take_new_height();
  // Scrolls the page to where the placement wants the view's top.
  void follow_page();
  void scrolled();
  void sweep();
  void schedule_sweep();
  void bars_follow(std::pair<std::size_t, std::size_t> band);
  // Gives the keys to the nearest link from the card at `from` on that way (`from` itself
  // included), or past the list when no card holds one.
  void pass_keys(std::size_t from, bool forward);
  // Gives the keys to the control after the list in the window's Tab order (before it).
  void leave(bool forward);
  // Places the card of the body whose link has the keys and scrolls the page to the link.
  void bring_to_view(UpdateBodyView& body);

  std::vector<Shown> shown_;
  std::unordered_map<const QWidget*, std::size_t> index_;  // a shown card's place in `shown_`
  std::vector<std::size_t> changed_;                        // places of cards to measure again
  int width_ = -1;                                          // the width the heights are for
  int total_ = 0;
  bool walk_all_ = false;  // cards may have moved anywhere: place them all
  bool keep_anchor_ = false;  // the next placement keeps the reader's card in place
  std::optional<Anchor> anchor_;
  std::optional<int> wanted_view_top_;  // where the page is to scroll once it took the list's height
  int wanted_window_top_ = 0;            // the view's top in the window that scroll was planned at
  std::pair<std::size_t, std::size_t> band_{0, 0};  // the cards near the view when last placed
  // Cards of entries no longer listed, out of sight, taken down a slice at a time: those in
  // or near sight go at once, so a list that drops hundreds costs no more than one of twenty.
  std::vector<QWidget*> leaving_;
  // Where the idle slices go on measuring and placing cards, top to bottom; a card above it may
  // wait for the next pass (see `sweep`).
  std::size_t sweep_ = 0;
  QPointer<QAbstractScrollArea> page_;
  QPointer<QWidget> keys_were_at_;  // the widget that last took the window's keys
  QTimer* sweep_timer_ = nullptr;
  bool placing_ = false;
  std::uint64_t built_ = 0;
  mutable std::uint64_t work_ = 0;
  mutable std::uint64_t bodies_read_ = 0;
};

}  // namespace mirval::ui
