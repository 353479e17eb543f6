#pragma once

// An article body of the game-updates feed as the launcher shows it: Markdown turned into
// plain-text blocks with style ranges and clickable ranges. Nothing here is rich text: the
// view draws the text as plain characters, so raw HTML in a body shows as written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feed/feed_page.h"
#include "core/launch/language.h"

namespace mirval::app {

inline constexpr std::uint32_t kUpdateLinkColor = 0xFDA4AF;
inline constexpr int kUpdateStrongWeight = 600;

// A style over the byte range [start, end) of a block's text.
struct UpdateSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::uint32_t> color;  // only the link colour
  std::optional<int> weight;           // only semibold
  friend bool operator==(const UpdateSpan&, const UpdateSpan&) = default;
};

// A clickable byte range [start, end) and the link's destination as written.
struct UpdateLink {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string target;
  friend bool operator==(const UpdateLink&, const UpdateLink&) = default;
};

// One paragraph-like piece of a body, drawn as one text element.
struct UpdateBlock {
  std::string text;  // line feeds where the text breaks
  std::vector<UpdateSpan> spans;
  std::vector<UpdateLink> links;
  std::optional<std::string> marker;  // "•" or a number and a point
  bool heading = false;
  friend bool operator==(const UpdateBlock&, const UpdateBlock&) = default;
};

struct UpdateBody {
  std::optional<std::string> title;
  std::vector<UpdateBlock> blocks;
};

// Nesting of quotes, list items (each with its list), paragraphs and emphasis that a body may
// have; a deeper body is shown as the parser's refusal is: one plain block.
inline constexpr std::size_t kMaxUpdateNesting = 64;

// Parses a body (CommonMark with bare web addresses as links, nothing else of GitHub's
// extensions) into blocks. A given title stays the card title; without one, a leading
// heading without marker and links becomes it. A body the parser refuses, or one nested
// deeper than `kMaxUpdateNesting`, is one plain block.
// The parser is not linear on every shape and can crash, so the feed service renders through
// the body worker (body_worker.h), a process of its own whose time is bounded. A render no longer wanted
// ends at the parser's next event when `stop` is requested (its result is then the plain block).
UpdateBody render_update_body(std::optional<std::string_view> title, std::string_view body, std::stop_token stop = {});

}  // namespace mirval::app

namespace mirval::feed {
// An article's rendered body as the feed service attaches it to the entry. A page goes to
// the window at once with a placeholder (`pending`) for each body still being rendered; the
// rendering takes the placeholder's place when it is done.
struct EntryRendering {
  app::UpdateBody body;
  bool pending = false;
};
}  // namespace mirval::feed

namespace mirval::app {

// An entry's body as its card shows it: rendered with the entry's trimmed title.
std::shared_ptr<const feed::EntryRendering> render_entry_body(const feed::Entry& entry, std::stop_token stop = {});

class BodyWorker;

// Attaches to each entry of a page its rendered body, in the feed service: a page of a
// mebibyte takes a good part of a second, and the window must not wait for it. The bodies
// are rendered by `worker`, in a process of its own (see body_worker.h). An entry
// whose title and body equal those of an entry of the same id in one of the last two pages
// prepared takes that rendering instead of parsing again, so a poll that brings the same page
// renders nothing. Once `stop` is requested the page is left unfinished at once.
class UpdateBodyPreparer {
 public:
  explicit UpdateBodyPreparer(std::shared_ptr<BodyWorker> worker);
  void prepare(std::vector<feed::Entry>& entries, std::stop_token stop = {});

 private:
  std::shared_ptr<BodyWorker> worker_;
  std::vector<feed::Entry> last_;      // the last page prepared
  std::vector<feed::Entry> earlier_;   // the one before
};

// One bullet block per non-empty trimmed line of a paragraph, carrying the spans and
// links that fall inside each line.
std::vector<UpdateBlock> split_update_lines(const UpdateBlock& block);
// The byte ranges of a paragraph's lines in its text, in order, none overlapping.
using UpdateLineRanges = std::vector<std::pair<std::size_t, std::size_t>>;
// For each line, the block's spans (links) that overlap it, cut to it and counted from its
// start. The work grows with the ranges and the lines, not with their product.
std::vector<std::vector<UpdateSpan>> collect_line_spans(const UpdateBlock& block, const UpdateLineRanges& lines);
std::vector<std::vector<UpdateLink>> collect_line_links(const UpdateBlock& block, const UpdateLineRanges& lines);

// The display text of a wiki link's name: "blessed-scroll-of-the-ancients" gives
// "Blessed Scroll of the Ancients". Empty words (doubled or outer hyphens) are skipped.
std::string wiki_link_title(std::string_view name);

// The UTF-16 positions (as the toolkit counts) of byte offsets of a UTF-8 text, found in
// one pass over the text however many offsets are asked for.
class Utf16Positions {
 public:
  Utf16Positions(std::string_view utf8, std::vector<std::size_t> offsets);
  // The position of one of the offsets given; 0 for any other.
  std::size_t operator()(std::size_t offset) const;

 private:
  std::vector<std::pair<std::size_t, std::size_t>> positions_;  // (offset, units), in order
};

// A byte range of UTF-8 text as UTF-16 positions [first, second).
std::pair<std::size_t, std::size_t> utf16_range(std::string_view utf8, std::size_t start, std::size_t end);

// A block cut into pieces of at most `max_units` UTF-16 units, each cut after a line feed or
// a blank in the second half of a piece when there is one, else between two code points;
// spans and links are cut with the text, and only the first piece keeps the marker.
std::vector<UpdateBlock> split_update_block(const UpdateBlock& block, std::size_t max_units);
// Where the piece of a text starting at the byte `start` ends, as `split_update_block` cuts
// it (`max_units` of at least 2): a piece at a time, without looking past it.
std::size_t update_piece_end(std::string_view text, std::size_t start, std::size_t max_units);

// What a card shows above its body.
struct FeedCardHeader {
  std::optional<std::string> title;    // trimmed, none when empty
  std::optional<std::string> version;  // trimmed, none when empty
  bool fallback = false;               // the "Russian original" badge
  std::string date;                    // in the local time zone
};
FeedCardHeader feed_card_header(const feed::Entry& entry, launch::Language language);

// The publication date in the local time zone: "05.03.2025" in the Russian interface,
// "05 Mar 2025" in the English one (month names from a table, never the C locale).
std::string format_feed_date(const UtcInstant& instant, launch::Language language);

}  // namespace mirval::app
