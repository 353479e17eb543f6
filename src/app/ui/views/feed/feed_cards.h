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
// cards it adds, never a rebuild or a layout per card of the list already shown.
class FeedCardList : public QWidget {
 public:
  explicit FeedCardList(QWidget* parent = nullptr);
  // Says whether any card came or went.
  bool show_entries(const std::vector<feed::Entry>& entries, launch::Language language, FeedLinkOpener open_link,
                    bool check_layout = false);
  // Cards built since the list was made.
  std::uint64_t cards_built() const { return built_; }

 private:
  struct Shown {
    feed::Entry entry;
    bool first = false;
    launch::Language language = launch::Language::Russian;
    bool check_layout = false;
    QWidget* card = nullptr;
  };
  std::vector<Shown> shown_;
  std::uint64_t built_ = 0;
};

}  // namespace mirval::ui
