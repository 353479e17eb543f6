// Article bodies: Markdown through md4c into plain-text blocks.

#include "app/model/update_body.h"

#include <curl/curl.h>
#include <md4c.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

#include "app/model/body_worker.h"
#include "app/model/html_entities.h"
#include "app/model/links.h"
#include "core/common/unicode.h"
#include "core/net/service_hosts.h"

namespace mirval::app {
namespace {

constexpr std::string_view kBullet = "\u2022";
constexpr std::string_view kReplacement = "\uFFFD";  // for a NUL character, as CommonMark does

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void add_weight(UpdateBlock& block, std::size_t start, bool strong) {
  if (strong && block.text.size() > start) {
    block.spans.push_back(UpdateSpan{start, block.text.size(), std::nullopt, kUpdateStrongWeight});
  }
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The host of an absolute URL without user name or password, as the parser normalises it;
// none when the destination is no such URL or `check_link` refuses it.
struct ValidLink {
  std::string host;
  std::string path;
};
std::optional<ValidLink> valid_destination(std::string_view destination) {
  std::expected<std::string, std::string> checked = check_link(destination);
  if (!checked) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, checked->c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  std::optional<std::string> user = part(CURLUPART_USER);
  if ((user && !user->empty()) || part(CURLUPART_PASSWORD)) return std::nullopt;
  return ValidLink{ascii_lower(std::move(*host)), part(CURLUPART_PATH).value_or("/")};
}

// The characters a backslash escapes.
bool markdown_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}
bool wiki_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The name of a wiki item link ("/wiki/items/<name>-<number>" on the service's host).
std::optional<std::string_view> wiki_item_name(const ValidLink& link) {
  if (link.host != ascii_lower(std::string(net::service_web_host()))) return std::nullopt;
  std::string_view path = link.path;
  constexpr std::string_view kWiki = "/wiki/";
  if (!path.starts_with(kWiki)) return std::nullopt;
  path.remove_prefix(kWiki.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = path.substr(0, slash);
  if (kind != "skills" && kind != "items" && kind != "npcs") return std::nullopt;
  const std::string_view slug = path.substr(slash + 1);
  const std::size_t hyphen = slug.rfind('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return std::nullopt;
  const std::string_view name = slug.substr(0, hyphen);
  if (!ascii_digits(slug.substr(hyphen + 1)) || !std::ranges::all_of(name, wiki_name_char)) return std::nullopt;
  return name;
}

// The text of a character reference as CommonMark reads it: "&#35;", "&#x23;" or "&name;";
// a number outside Unicode, a surrogate or zero gives U+FFFD, an unknown name stays as written.
void append_entity(std::string& out, std::string_view entity) {
  if (entity.size() > 3 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    char32_t code = 0;
    for (char c : entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3))) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
      if (digit < 0) {
        out += entity;
        return;
      }
      code = std::min<char32_t>(code * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
    }
    if (code == 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    append_utf8(out, code);
    return;
  }
  const std::optional<std::string_view> named =
      entity.size() > 2 ? html_entity_text(entity.substr(1, entity.size() - 2)) : std::nullopt;
  out += named ? *named : entity;
}

// An attribute (a link's destination, an image's source) as plain text: escapes are already
// gone, character references are read. None when its pieces do not lie in order inside it.
std::optional<std::string> attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string text;
  if (attribute.text == nullptr || attribute.size == 0) return text;
  for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    const MD_OFFSET from = attribute.substr_offsets[i];
    const MD_OFFSET to = attribute.substr_offsets[i + 1];
    if (to < from || to > attribute.size) return std::nullopt;
    const std::string_view piece(attribute.text + from, to - from);
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY:
        append_entity(text, piece);
        break;
      case MD_TEXT_NULLCHAR:
        text += kReplacement;
        break;
      default:
        text += piece;
    }
  }
  return text;
}

// Builds the blocks from the parser's events, in reading order. The parser reports
// containers (quotes, lists, items), leaf blocks (paragraphs, headings, code, HTML, breaks)
// and spans; a tight list item's text comes without a paragraph around it, and is a
// paragraph here as it is in the CommonMark tree.
class MarkdownWalk {
 public:
  MarkdownWalk(std::string_view source, std::vector<UpdateBlock>& blocks, std::stop_token stop)
      : source_(source), blocks_(blocks), stop_(std::move(stop)) {}

  static int on_enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<MarkdownWalk*>(self)->enter_block(type, detail);
  }
  static int on_leave_block(MD_BLOCKTYPE type, void*, void* self) {
    return static_cast<MarkdownWalk*>(self)->leave_block(type);
  }
  static int on_enter_span(MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<MarkdownWalk*>(self)->enter_span(type, detail);
  }
  static int on_leave_span(MD_SPANTYPE type, void*, void* self) {
    return static_cast<MarkdownWalk*>(self)->leave_span(type);
  }
  static int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return static_cast<MarkdownWalk*>(self)->text(type, std::string_view(text, size));
  }

  // Whether the walk ended the parse early: nested too deep, or no longer wanted.
  bool aborted() const { return aborted_; }

 private:
  // Ends the parse. The parser does not always pass a callback's refusal on as its result,
  // so the walk remembers it.
  // The longest run of blanks the parser hands over from its own storage.
  static constexpr std::size_t kIndentChunk = 16;

  int abort() {
    aborted_ = true;
    return 1;
  }
  // Many times the longest link that passes the link check (2048 bytes), blanks around it
  // and characters written as references included.
  static constexpr MD_SIZE kMaxDestinationBytes = 64 * 1024;

  struct List {
    bool ordered = false;
    long start = 1;
    long position = 0;
    std::size_t item_first_block = 0;
  };

  // A link or an image being read: its children are held until its end shows whether it
  // is an inline link, an autolink or a reference.
  struct Span {
    MD_SPANTYPE type = MD_SPAN_A;
    std::string target;        // the destination (or source) as written
    bool target_valid = true;  // false for one too long to be a link
    const char* target_at = nullptr;  // where it stands in the body, when it does
    std::string label;         // the plain text of the children
    const char* label_first = nullptr;  // the first and last body byte of the children's text
    const char* label_end = nullptr;
    struct Piece {
      std::string text;
      bool strong = false;
      bool image = false;  // an image's text inside the span
    };
    std::vector<Piece> pieces;  // the children as a reference shows them
  };

  // A bare address reading on past where the parser ended it.
  struct Address {
    std::string label;
    std::string target;
    bool strong = false;
    const char* next = nullptr;  // where the text that continues it must start
    struct Piece {
      std::string text;  // as shown
      bool reference = false;  // a character reference
    };
    std::vector<Piece> pieces;  // the text read on
  };

  // Nesting the walk takes, as in the tree: the document, each container and span, the leaf.
  bool deeper() {
    return ++depth_ <= kMaxUpdateNesting;
  }

  bool in_source(const char* at) const {
    return at != nullptr && at >= source_.data() && at < source_.data() + source_.size();
  }

  // Whether `size` bytes from `at` would run past the body's end: a piece that starts in
  // the body, or just past its last byte, must end inside it. Debian's md4c 0.4.8 has been
  // seen to report a text ending one byte past the body; such a parse is refused before
  // anything is copied. A piece wholly apart from the body is the parser's own storage.
  bool past_body_end(const char* at, std::size_t size) const {
    const char* end = source_.data() + source_.size();
    return size != 0 && at != nullptr && at >= source_.data() && at <= end &&
           size > static_cast<std::size_t>(end - at);
  }

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    if (aborted_ || stop_.stop_requested()) return abort();
    end_address();
    end_loose_text();
    // A list and its item count as one level.
    if (type != MD_BLOCK_UL && type != MD_BLOCK_OL && !deeper()) return abort();
    if (is_leaf(type)) {
      begin_leaf(type);
      return 0;
    }
    switch (type) {
      case MD_BLOCK_UL:
        lists_.push_back(List{false, 1, 0, 0});
        break;
      case MD_BLOCK_OL:
        lists_.push_back(List{true, static_cast<long>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start), 0, 0});
        break;
      case MD_BLOCK_LI:
        ++items_;
        if (!lists_.empty()) lists_.back().item_first_block = blocks_.size();
        break;
      default:
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type) {
    if (aborted_ || stop_.stop_requested()) return abort();
    end_address();
    if (type != MD_BLOCK_UL && type != MD_BLOCK_OL) --depth_;
    if (is_leaf(type)) {
      end_leaf();
      return 0;
    }
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) lists_.pop_back();
        break;
      case MD_BLOCK_LI:
        end_loose_text();
        --items_;
        if (!lists_.empty()) {
          List& list = lists_.back();
          if (blocks_.size() > list.item_first_block) {
            blocks_[list.item_first_block].marker =
                list.ordered ? fmt::format("{}.", list.start + list.position) : std::string(kBullet);
          }
          ++list.position;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  // The blocks that hold text (a thematic break holds none and gives no block).
  static bool is_leaf(MD_BLOCKTYPE type) {
    return type == MD_BLOCK_P || type == MD_BLOCK_H || type == MD_BLOCK_CODE || type == MD_BLOCK_HTML ||
           type == MD_BLOCK_HR;
  }

  void begin_leaf(MD_BLOCKTYPE type) {
    leaf_ = type;
    block_ = UpdateBlock{};
    block_.heading = type == MD_BLOCK_H;
  }

  void end_leaf() {
    if (!leaf_) return;
    if (*leaf_ == MD_BLOCK_CODE || *leaf_ == MD_BLOCK_HTML) {
      // The block's text as written, without its final line feed.
      if (block_.text.ends_with('\n')) {
        block_.text.pop_back();
        for (UpdateSpan& span : block_.spans) span.end = std::min(span.end, block_.text.size());
        std::erase_if(block_.spans, [](const UpdateSpan& span) { return span.start >= span.end; });
      }
    }
    if (*leaf_ == MD_BLOCK_P && items_ == 0 && block_.text.find('\n') != std::string::npos) {
      std::vector<UpdateBlock> lines = split_update_lines(block_);
      if (blocks_.empty()) {
        blocks_ = std::move(lines);
      } else {
        // Room for all the lines at once, growing as push_back would.
        if (blocks_.capacity() - blocks_.size() < lines.size()) {
          blocks_.reserve(std::max(2 * blocks_.capacity(), blocks_.size() + lines.size()));
        }
        std::ranges::move(lines, std::back_inserter(blocks_));
      }
    } else if (!block_.text.empty()) {
      blocks_.push_back(std::move(block_));
    }
    leaf_.reset();
  }

  // Text of a tight list item, which comes without a paragraph: one paragraph until the next
  // block starts or the item ends.
  void end_loose_text() {
    if (leaf_ && loose_) {
      end_leaf();
      --depth_;
    }
    loose_ = false;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    if (aborted_ || stop_.stop_requested()) return abort();
    end_address();
    if (!deeper()) return abort();
    if (type == MD_SPAN_STRONG) ++strong_;
    if (type == MD_SPAN_A || type == MD_SPAN_IMG) {
      const MD_ATTRIBUTE& target = type == MD_SPAN_A ? static_cast<MD_SPAN_A_DETAIL*>(detail)->href
                                                     : static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src;
      Span span;
      span.type = type;
      // Only a destination that may pass as a link is read: many links can share one long
      // destination through a reference, and copying it for each would cost their product.
      span.target_valid = target.size <= kMaxDestinationBytes;
      if (span.target_valid) {
        if (past_body_end(target.text, target.size)) return abort();
        std::optional<std::string> text = attribute_text(target);
        if (!text) return abort();
        span.target = std::move(*text);
      }
      span.target_at = target.size > 0 && in_source(target.text) ? target.text : nullptr;
      spans_.push_back(std::move(span));
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    if (aborted_ || stop_.stop_requested()) return abort();
    end_address();
    --depth_;
    if (type == MD_SPAN_STRONG) --strong_;
    if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !spans_.empty()) {
      Span span = std::move(spans_.back());
      spans_.pop_back();
      finish_span(std::move(span));
    }
    return 0;
  }

  // Whether a link or image was written as a reference ("[label][ref]", "[label][]",
  // "[label]"): the parser resolves those into links like any other, and here they stay
  // their label. An inline link's destination follows "](" and blanks (or "<"); a
  // reference's comes from its definition, after "]:"; an autolink's is its own text.
  bool is_reference(const Span& span) {
    if (span.target_at != nullptr) {
      if (span.target_at == span.label_first) return false;  // an autolink
      const char* at = span.target_at;
      const char* begin = source_.data();
      if (at > begin && at[-1] == '<') --at;
      while (at > begin && (at[-1] == ' ' || at[-1] == '\t' || at[-1] == '\n' || at[-1] == '\r')) --at;
      return !(at - begin >= 2 && at[-1] == '(' && at[-2] == ']' && (span.label_end == nullptr || at - 2 >= span.label_end));
    }
    // The destination is not a piece of the body (it had escapes or references, or the
    // parser completed a bare address): a bare address is its own label with a scheme, an
    // autolink stands in angle brackets, and an inline link's label is followed by the rest
    // of an inline link. Where the label's end cannot be found the link stays its label.
    if (span.target == "http://" + span.label || span.target == "mailto:" + span.label || in_angles(span)) return false;
    const char* close = closing_bracket(span);
    return close == nullptr || !inline_tail(close + 1);
  }

  // An autolink in angle brackets: its text is the whole of what the brackets hold.
  bool in_angles(const Span& span) const {
    return span.type == MD_SPAN_A && span.label_first != nullptr && span.label_first > source_.data() &&
           span.label_first[-1] == '<' && span.label_end < source_.data() + source_.size() && *span.label_end == '>' &&
           span.label.size() == static_cast<std::size_t>(span.label_end - span.label_first);
  }

  // The closing bracket of a link's label: past its last text only closing emphasis, code
  // span and break marks, and blanks can stand before it.
  const char* closing_bracket(const Span& span) const {
    if (span.label_end == nullptr) return nullptr;
    const char* at = span.label_end;
    const char* end = source_.data() + source_.size();
    while (at < end && std::string_view(" \t\r\n*_`\\").find(*at) != std::string_view::npos) ++at;
    return at < end && *at == ']' ? at : nullptr;
  }

  // Past the rest of an inline link at `at`: "(", a destination ("<…>", or a run without
  // blanks and with balanced parentheses), an optional title after a blank ("…", '…' or
  // (…)) and ")", blanks and single line ends between them. None when the text there is no
  // such rest. The reading is limited by a budget for the whole body, so that many links
  // sharing one long unclosed tail cost no more than a few passes over the body; past it a
  // link counts as a reference.
  std::optional<const char*> inline_tail(const char* at) {
    const char* const body_end = source_.data() + source_.size();
    if (at >= body_end || *at != '(') return std::nullopt;
    const char* const end = at + std::min<std::size_t>(tail_budget_, static_cast<std::size_t>(body_end - at));
    const char* p = at + 1;
    auto read = [&]() -> std::optional<const char*> {
      // Blanks with at most one line end; says how many bytes were skipped, none at a blank line.
      auto blanks = [&]() -> std::optional<std::size_t> {
        const char* from = p;
        int line_ends = 0;
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
          if (*p == '\n' || (*p == '\r' && (p + 1 >= end || p[1] != '\n'))) ++line_ends;
          ++p;
        }
        if (line_ends > 1) return std::nullopt;
        return static_cast<std::size_t>(p - from);
      };
      auto escaped = [&] { return *p == '\\' && p + 1 < end && markdown_punctuation(p[1]); };
      if (!blanks()) return std::nullopt;
      if (p < end && *p == '<') {
        for (++p; p < end && *p != '>'; p += escaped() ? 2 : 1) {
          if (*p == '\n' || *p == '\r' || *p == '<') return std::nullopt;
        }
        if (p >= end) return std::nullopt;
        ++p;
      } else {
        int depth = 0;
        while (p < end && static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f) {
          if (escaped()) {
            p += 2;
            continue;
          }
          if (*p == '(' && ++depth > 32) return std::nullopt;
          if (*p == ')' && depth-- == 0) break;
          ++p;
        }
        if (depth > 0) return std::nullopt;
      }
      const std::optional<std::size_t> before_title = blanks();
      if (!before_title) return std::nullopt;
      if (*before_title > 0 && p < end && (*p == '"' || *p == '\'' || *p == '(')) {
        const char close = *p == '(' ? ')' : *p;
        for (++p; p < end && *p != close; p += escaped() ? 2 : 1) {
          if (close == ')' && *p == '(') return std::nullopt;
          if (*p == '\n' || *p == '\r') {
            const char* line = p + 1;
            while (line < end && (*line == ' ' || *line == '\t' || (*p == '\r' && *line == '\n' && line == p + 1))) ++line;
            if (line < end && (*line == '\n' || *line == '\r')) return std::nullopt;  // a blank line
          }
        }
        if (p >= end) return std::nullopt;
        ++p;
        if (!blanks()) return std::nullopt;
      }
      if (p < end && *p == ')') return p + 1;
      return std::nullopt;
    };
    const std::optional<const char*> tail = read();
    tail_budget_ -= std::min(tail_budget_, static_cast<std::size_t>(std::min(p, end) - at));
    return tail;
  }

  // Past a link or image in the body, where that can be told: its label's closing bracket,
  // then an inline link's rest or a reference's label.
  const char* span_end(const Span& span) {
    const char* close = closing_bracket(span);
    if (close == nullptr) return nullptr;
    if (const std::optional<const char*> tail = inline_tail(close + 1)) return *tail;
    const char* end = source_.data() + source_.size();
    if (close + 1 < end && close[1] == '[') {
      // A reference's label: at most 999 bytes, no bracket inside.
      const std::size_t room = std::min<std::size_t>({1000, tail_budget_, static_cast<std::size_t>(end - close - 2)});
      const std::string_view label(close + 2, room);
      const std::size_t closing = label.find_first_of("[]");
      tail_budget_ -= closing == std::string_view::npos ? room : closing;
      if (closing != std::string_view::npos && label[closing] == ']') return close + 2 + closing + 1;
    }
    return close + 1;
  }

  void finish_span(Span span) {
    if (!spans_.empty()) {
      // Inside a link's label: a nested image's text is no part of the label.
      Span& outer = spans_.back();
      if (span.type == MD_SPAN_IMG) {
        if (!is_reference(span)) outer.pieces.push_back(Span::Piece{std::move(span.label), strong_ > 0, true});
      } else {
        outer.label += span.label;
        for (Span::Piece& piece : span.pieces) outer.pieces.push_back(std::move(piece));
      }
      outer.label_first = outer.label_first != nullptr ? outer.label_first : span.label_first;
      // The outer label goes on past the nested one's own brackets and destination.
      const char* nested_end = span_end(span);
      if (nested_end == nullptr) nested_end = span.label_end;
      if (nested_end != nullptr) outer.label_end = std::max(outer.label_end, nested_end);
      return;
    }
    if (!leaf_) return;
    const bool strong = strong_ > 0;
    if (span.type == MD_SPAN_IMG) {
      if (is_reference(span)) return;  // an image reference shows nothing
      append(span.label, strong);
      return;
    }
    if (is_reference(span)) {
      for (const Span::Piece& piece : span.pieces) append(piece.text, piece.strong);
      return;
    }
    if (in_angles(span)) {
      // Its text as its destination reads it, references and all.
      span.label = span.target.starts_with("mailto:") ? span.target.substr(7) : span.target;
    } else if (reads_on(span)) {
      address_ = Address{std::move(span.label), std::move(span.target), strong, span.label_end, {}};
      return;
    }
    append_link(span.label, span.target, span.target_valid, strong);
  }

  // A bare address the parser ended at a character reference or an escape (after trailing
  // punctuation it left out): the address reads on through them, as it would without them.
  bool reads_on(const Span& span) const {
    if (!span.target_valid || span.label_first == nullptr || !in_source(span.label_end) ||
        span.label.size() != static_cast<std::size_t>(span.label_end - span.label_first)) {
      return false;
    }
    const bool bare = span.target_at == span.label_first || span.target == "http://" + span.label;
    if (!bare || (span.label_first > source_.data() && span.label_first[-1] == '<')) return false;
    const char* at = span.label_end;
    const char* end = source_.data() + source_.size();
    while (at < end && std::string_view("?!.,:*_~)").find(*at) != std::string_view::npos) ++at;
    return at < end && (*at == '&' || *at == '\\');
  }

  // Takes the next text into a bare address that reads on, as far as the address goes; says
  // how much of the text it took.
  std::size_t read_on(MD_TEXTTYPE type, std::string_view text) {
    Address& address = *address_;
    const bool escape = type == MD_TEXT_NORMAL && text.size() == 1 && in_source(address.next) &&
                        text.data() == address.next + 1 && *address.next == '\\' && markdown_punctuation(text[0]) &&
                        text[0] != '<';
    if (!spans_.empty() || (text.data() != address.next && !escape)) return 0;
    if (type == MD_TEXT_ENTITY) {
      std::string decoded;
      append_entity(decoded, text);
      address.pieces.push_back(Address::Piece{std::move(decoded), true});
      address.next = text.data() + text.size();
      return text.size();
    }
    if (type != MD_TEXT_NORMAL) return 0;
    std::size_t taken = 0;
    while (taken < text.size() && (escape || std::string_view("< \t\v\f\r\n").find(text[taken]) == std::string_view::npos)) {
      ++taken;
    }
    if (taken > 0) address.pieces.push_back(Address::Piece{std::string(text.substr(0, taken)), false});
    address.next = text.data() + taken;
    return taken;
  }

  // Ends a bare address that read on: trailing punctuation, an unmatched closing parenthesis
  // and a trailing character reference are no part of it, and show after it.
  void end_address() {
    if (!address_) return;
    Address address = std::move(*address_);
    address_.reset();
    std::string read;
    for (const Address::Piece& piece : address.pieces) read += piece.text;
    int excess = 0;
    int open = 0;
    for (const char c : address.label + read) {
      if (c == '(') {
        ++open;
      } else if (c == ')' && open > 0) {
        --open;
      } else if (c == ')') {
        ++excess;
      }
    }
    std::string after;  // backwards, turned round at the end
    while (!address.pieces.empty()) {
      Address::Piece& last = address.pieces.back();
      if (last.reference) {
        after.append(last.text.rbegin(), last.text.rend());
        address.pieces.pop_back();
        continue;
      }
      const char c = last.text.back();
      if (c == ')' && excess > 0) {
        --excess;
      } else if (std::string_view("?!.,:*_~").find(c) == std::string_view::npos) {
        break;
      }
      after += c;
      last.text.pop_back();
      if (last.text.empty()) address.pieces.pop_back();
    }
    std::ranges::reverse(after);
    read.clear();
    for (const Address::Piece& piece : address.pieces) read += piece.text;
    append_link(address.label + read, address.target + read, true, address.strong);
    append(after, address.strong);
  }

  void append(std::string_view text, bool strong) {
    const std::size_t start = block_.text.size();
    block_.text += text;
    add_weight(block_, start, strong);
  }

  void append_link(const std::string& label, const std::string& destination, bool valid_length, bool strong) {
    std::optional<ValidLink> valid = valid_length ? valid_destination(destination) : std::nullopt;
    std::string display = label;
    if (valid && label == destination) {
      std::optional<std::string_view> wiki = wiki_item_name(*valid);
      display = wiki ? wiki_link_title(*wiki) : valid->host;
    }
    if (display.empty()) return;
    const std::size_t start = block_.text.size();
    block_.text += display;
    if (valid) {
      block_.spans.push_back(UpdateSpan{start, block_.text.size(), kUpdateLinkColor,
                                        strong ? std::optional<int>(kUpdateStrongWeight) : std::nullopt});
      block_.links.push_back(UpdateLink{start, block_.text.size(), destination});
    } else {
      add_weight(block_, start, strong);
    }
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    if (aborted_ || stop_.stop_requested()) return abort();
    // The text read below is a piece of the body, or a short run of blanks the parser keeps
    // for a code block's indentation. Debian's md4c 0.4.8 has been seen to hand over a
    // length read from memory it never wrote; such a parse is refused, never read.
    if (type != MD_TEXT_BR && type != MD_TEXT_SOFTBR && type != MD_TEXT_NULLCHAR && !text.empty()) {
      if (past_body_end(text.data(), text.size())) return abort();
      if (!in_source(text.data()) && text.size() > kIndentChunk) return abort();
    }
    if (address_) {
      const std::size_t taken = read_on(type, text);
      if (taken > 0 && taken == text.size()) return 0;
      end_address();
      text.remove_prefix(taken);
      if (text.empty()) return 0;
    }
    if (!leaf_) {
      // A tight list item's text: a paragraph of its own.
      if (!deeper()) return abort();
      begin_leaf(MD_BLOCK_P);
      loose_ = true;
    }
    std::string shown;
    bool label_text = true;  // the text counts in a link's label
    switch (type) {
      case MD_TEXT_BR:
        shown = "\n";
        label_text = false;
        break;
      case MD_TEXT_SOFTBR:
        shown = "\n";  // a line end inside a label is part of its text
        break;
      case MD_TEXT_NULLCHAR:
        shown = kReplacement;
        break;
      case MD_TEXT_ENTITY:
        append_entity(shown, text);
        break;
      default:
        shown = text;
    }
    if (spans_.empty()) {
      append(shown, strong_ > 0);
      return 0;
    }
    Span& span = spans_.back();
    if (in_source(text.data()) && type != MD_TEXT_BR && type != MD_TEXT_SOFTBR) {
      if (span.label_first == nullptr) span.label_first = text.data();
      span.label_end = std::max(span.label_end, text.data() + text.size());
    }
    if (label_text) span.label += shown;
    // A reference shows its children: breaks too, an image only its own text.
    span.pieces.push_back(Span::Piece{std::move(shown), strong_ > 0, false});
    return 0;
  }

  std::string_view source_;
  std::vector<UpdateBlock>& blocks_;
  std::stop_token stop_;
  std::optional<MD_BLOCKTYPE> leaf_;
  UpdateBlock block_;
  bool loose_ = false;
  std::vector<List> lists_;
  int items_ = 0;
  int strong_ = 0;
  std::vector<Span> spans_;
  std::optional<Address> address_;
  std::size_t tail_budget_ = 4 * source_.size() + 65536;  // bytes `inline_tail` may still read
  std::size_t depth_ = 0;
  bool aborted_ = false;
};

// What the parser (md4c 0.4) spends beyond a pass over the text, estimated in one pass
// before it starts. Its work is linear in the text except on three paths, each bounded here:
// - a bare "www." address is read to the next blank from each place one starts, so a run
//   without blanks holding many costs their number times its length;
// - each bracket closed in a paragraph walks the paragraph's lines from its first one to
//   its own, so a paragraph of many lines with brackets costs their product (a line that
//   starts a list item starts a paragraph; quotes, lazy lines and the rest count as one);
// - a link destination with escapes, references or NUL characters is copied for each link
//   that uses it, so a long one used by many references costs their product (a destination
//   stands on one line; every closing bracket counts as a use).
// Ordinary bodies stay far below the bounds, which a hostile mebibyte passes many times over.
struct MarkdownCost {
  std::size_t www = 0;           // bytes read for "www." addresses
  std::size_t line_walk = 0;     // lines walked for brackets
  std::size_t copies = 0;        // bytes of destinations copied

  explicit MarkdownCost(std::string_view body) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t run_start = 0;      // of the current run without blanks
    std::size_t addresses = 0;      // "www." in it
    std::size_t line_start = 0;
    std::size_t line_in_paragraph = 0;
    bool bracket_open = false;      // a "[" earlier in the paragraph
    bool special = false;           // the line has an escape, a reference or a NUL
    bool line_blank = true;
    std::size_t closers = 0;
    std::size_t longest_special = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      const char c = i < body.size() ? body[i] : '\n';
      if (blank(c)) {
        www = saturated_add(www, saturated_mul(addresses, i - run_start));
        run_start = i + 1;
        addresses = 0;
      } else if (c == 'w' && body.compare(i, 4, "www.") == 0) {
        ++addresses;
      }
      if (c == '\n' || c == '\r') {
        if (special) longest_special = std::max(longest_special, i - line_start);
        if (line_blank) {
          line_in_paragraph = 0;
          bracket_open = false;
        } else {
          ++line_in_paragraph;
        }
        line_start = i + 1;
        special = false;
        line_blank = true;
        continue;
      }
      if (line_blank && !blank(c)) {
        line_blank = false;
        if (starts_item(body.substr(i))) {
          line_in_paragraph = 0;
          bracket_open = false;
        }
      }
      if (c == '[') bracket_open = true;
      if (c == ']') {
        ++closers;
        if (bracket_open) line_walk = saturated_add(line_walk, line_in_paragraph);
      }
      if (c == '\\' || c == '&' || c == '\0') special = true;
    }
    copies = saturated_mul(closers, longest_special);
  }

  // Whether the text after a line's indentation opens a list item, after any quote marks.
  static bool starts_item(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && (line[at] == '>' || line[at] == ' ' || line[at] == '\t')) ++at;
    if (at < line.size() && (line[at] == '-' || line[at] == '*' || line[at] == '+')) {
      return at + 1 >= line.size() || line[at + 1] == ' ' || line[at + 1] == '\t' || line[at + 1] == '\n';
    }
    const std::size_t digits = at;
    while (at < line.size() && at - digits < 10 && line[at] >= '0' && line[at] <= '9') ++at;
    return at > digits && at < line.size() && (line[at] == '.' || line[at] == ')');
  }
  static std::size_t saturated_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
  }
  static std::size_t saturated_mul(std::size_t a, std::size_t b) {
    return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
  }

  // Each bound is worth a fraction of a second per mebibyte (a step of a walk or a byte copied
  // takes well under a nanosecond); the linear work is about a quarter of a second per
  // mebibyte at most.
  static std::size_t bound(std::size_t size, std::size_t per_byte) {
    return saturated_add(saturated_mul(size, per_byte), std::size_t{1} << 26);
  }
  bool www_cheap(std::size_t size) const { return www <= bound(size, 64); }
  bool cheap(std::size_t size) const { return line_walk <= bound(size, 512) && copies <= bound(size, 256); }
};

// Every range cut into the lines it overlaps, shifted to count from each line's start, in
// one pass over the ranges: a range finds its first line by a binary search and goes on only
// through the lines it covers, so a paragraph of many lines, each styled, costs its lines and
// ranges and not their product. Each line keeps the ranges' order.
template <class Range>
std::vector<std::vector<Range>> cut_into_lines(const std::vector<Range>& ranges, const UpdateLineRanges& lines) {
  std::vector<std::vector<Range>> cut(lines.size());
  for (const Range& range : ranges) {
    // The first line ending after the range starts; the lines are in order and apart.
    auto line = std::ranges::upper_bound(lines, range.start, {}, &std::pair<std::size_t, std::size_t>::second);
    for (; line != lines.end() && line->first < range.end; ++line) {
      const auto [start, end] = *line;
      Range piece = range;
      piece.start = std::max(range.start, start) - start;
      piece.end = std::min(range.end, end) - start;
      cut[static_cast<std::size_t>(line - lines.begin())].push_back(std::move(piece));
    }
  }
  return cut;
}

}  // namespace

std::vector<std::vector<UpdateSpan>> collect_line_spans(const UpdateBlock& block, const UpdateLineRanges& lines) {
  return cut_into_lines(block.spans, lines);
}

std::vector<std::vector<UpdateLink>> collect_line_links(const UpdateBlock& block, const UpdateLineRanges& lines) {
  return cut_into_lines(block.links, lines);
}

namespace {

// The block's text cut at the ranges, each piece a block with the spans and links that fall
// inside it, its marker `marker_of` its index.
template <class Marker>
std::vector<UpdateBlock> cut_block(const UpdateBlock& block, const UpdateLineRanges& ranges, Marker marker_of,
                                   bool heading) {
  std::vector<std::vector<UpdateSpan>> spans = collect_line_spans(block, ranges);
  std::vector<std::vector<UpdateLink>> links = collect_line_links(block, ranges);
  std::vector<UpdateBlock> pieces;
  pieces.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    pieces.push_back(UpdateBlock{block.text.substr(start, end - start), std::move(spans[i]), std::move(links[i]),
                                 marker_of(i), heading});
  }
  return pieces;
}

}  // namespace

std::vector<UpdateBlock> split_update_lines(const UpdateBlock& block) {
  UpdateLineRanges ranges;
  std::size_t line_start = 0;
  const std::string_view text = block.text;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) {
      const std::size_t start = static_cast<std::size_t>(trimmed.data() - text.data());
      ranges.emplace_back(start, start + trimmed.size());
    }
    line_start = line_end + 1;
  }
  return cut_block(block, ranges, [](std::size_t) { return std::string(kBullet); }, false);
}

std::string wiki_link_title(std::string_view name) {
  std::string title;
  bool first_word = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('-', start);
    if (end == std::string_view::npos) end = name.size();
    std::string word(name.substr(start, end - start));
    start = end + 1;
    if (word.empty()) continue;
    const bool minor = !first_word && (word == "the" || word == "and" || word == "of");
    if (!minor && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!first_word) title += ' ';
    title += word;
    first_word = false;
  }
  return title;
}

UpdateBody render_update_body(std::optional<std::string_view> title, std::string_view body, std::stop_token stop) {
  UpdateBody result;
  bool parsed = false;
  const MarkdownCost cost(body);
  if (body.size() <= std::numeric_limits<MD_SIZE>::max() && cost.cheap(body.size())) {
    // CommonMark with every construct, and bare web addresses (with a scheme, "www." or
    // e-mail) as links; nothing else of GitHub's extensions.
    unsigned flags = MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_PERMISSIVEEMAILAUTOLINKS;
    // Bare "www." addresses are the only rule that can be left out: any real address is a
    // few hundred bytes, so only bodies with runs of thousands of them lose it. A body
    // costing more in the other ways never reaches the parser and is shown as written.
    if (cost.www_cheap(body.size())) flags |= MD_FLAG_PERMISSIVEWWWAUTOLINKS;
    const MD_PARSER parser{0,
                           flags,
                           &MarkdownWalk::on_enter_block,
                           &MarkdownWalk::on_leave_block,
                           &MarkdownWalk::on_enter_span,
                           &MarkdownWalk::on_leave_span,
                           &MarkdownWalk::on_text,
                           nullptr,
                           nullptr};
    MarkdownWalk walk(body, result.blocks, stop);
    parsed = md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &parser, &walk) == 0 && !walk.aborted();
  }
  if (!parsed) {
    // Refused, nested deeper than the walk takes, or no longer wanted: the text as written.
    result.blocks.clear();
    result.blocks.push_back(UpdateBlock{std::string(body), {}, {}, std::nullopt, false});
  }
  if (title) {
    result.title = std::string(*title);
  } else if (!result.blocks.empty() && result.blocks.front().heading && !result.blocks.front().marker &&
             result.blocks.front().links.empty()) {
    result.title = std::move(result.blocks.front().text);
    result.blocks.erase(result.blocks.begin());
  }
  return result;
}

Utf16Positions::Utf16Positions(std::string_view utf8, std::vector<std::size_t> offsets) {
  std::ranges::sort(offsets);
  const auto [first, last] = std::ranges::unique(offsets);
  offsets.erase(first, last);
  // Lead bytes start a code point; four-byte sequences take two UTF-16 units.
  positions_.reserve(offsets.size());
  std::size_t byte = 0;
  std::size_t units = 0;
  for (const std::size_t offset : offsets) {
    for (const std::size_t until = std::min(offset, utf8.size()); byte < until; ++byte) {
      const auto lead = static_cast<unsigned char>(utf8[byte]);
      if ((lead & 0xC0) != 0x80) units += lead >= 0xF0 ? 2 : 1;
    }
    positions_.emplace_back(offset, units);
  }
}

std::size_t Utf16Positions::operator()(std::size_t offset) const {
  const auto found = std::ranges::lower_bound(positions_, offset, {}, &std::pair<std::size_t, std::size_t>::first);
  return found != positions_.end() && found->first == offset ? found->second : 0;
}

std::pair<std::size_t, std::size_t> utf16_range(std::string_view utf8, std::size_t start, std::size_t end) {
  const Utf16Positions positions(utf8, {start, end});
  return {positions(start), positions(end)};
}

std::size_t update_piece_end(std::string_view text, std::size_t start, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t at = start;
  std::size_t last_break = std::string_view::npos;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t width = length == 4 ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    at = std::min(at + length, text.size());
    if ((lead == '\n' || lead == ' ') && units > max_units / 2) last_break = at;
  }
  return at < text.size() && last_break != std::string_view::npos ? last_break : at;
}

std::vector<UpdateBlock> split_update_block(const UpdateBlock& block, std::size_t max_units) {
  const std::string_view text = block.text;
  if (text.size() <= max_units || max_units < 2) return {block};  // a byte is at least a unit
  UpdateLineRanges pieces;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = update_piece_end(text, start, max_units);
    pieces.emplace_back(start, end);
    start = end;
  }
  return cut_block(
      block, pieces, [&](std::size_t i) { return i == 0 ? block.marker : std::nullopt; }, block.heading);
}

std::string format_feed_date(const UtcInstant& instant, launch::Language language) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(instant.seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  const int year = local.tm_year + 1900;
  if (language == launch::Language::English) {
    return fmt::format("{:02} {} {:04}", local.tm_mday, kMonths[static_cast<std::size_t>(local.tm_mon % 12)], year);
  }
  return fmt::format("{:02}.{:02}.{:04}", local.tm_mday, local.tm_mon + 1, year);
}

namespace {

// A text trimmed of white space; none when nothing is left.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view value = trim_white_space(*text);
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

std::shared_ptr<const feed::EntryRendering> render_entry_body(const feed::Entry& entry, std::stop_token stop) {
  const std::optional<std::string> title = trimmed_text(entry.title);
  return std::make_shared<const feed::EntryRendering>(feed::EntryRendering{
      render_update_body(title ? std::optional<std::string_view>(*title) : std::nullopt, entry.body, std::move(stop))});
}

UpdateBodyPreparer::UpdateBodyPreparer(std::shared_ptr<BodyWorker> worker) : worker_(std::move(worker)) {}

void UpdateBodyPreparer::prepare(std::vector<feed::Entry>& entries, std::stop_token stop) {
  auto rendered_before = [&](const feed::Entry& entry) -> std::shared_ptr<const feed::EntryRendering> {
    for (const std::vector<feed::Entry>* page : {&last_, &earlier_}) {
      for (const feed::Entry& seen : *page) {
        if (seen.id == entry.id && seen.rendering && seen.title == entry.title && seen.body == entry.body) {
          return seen.rendering;
        }
      }
    }
    return nullptr;
  };
  for (feed::Entry& entry : entries) {
    // A page no longer wanted is left as it is: nobody shows it.
    if (stop.stop_requested()) return;
    if (entry.rendering) continue;
    entry.rendering = rendered_before(entry);
    if (entry.rendering) continue;
    const std::optional<std::string> title = trimmed_text(entry.title);
    UpdateBody body =
        worker_->render(title ? std::optional<std::string_view>(*title) : std::nullopt, entry.body, stop);
    if (stop.stop_requested()) return;
    entry.rendering = std::make_shared<const feed::EntryRendering>(feed::EntryRendering{std::move(body)});
  }
  if (stop.stop_requested()) return;
  earlier_ = std::move(last_);
  last_ = entries;
}

FeedCardHeader feed_card_header(const feed::Entry& entry, launch::Language language) {
  FeedCardHeader header;
  header.title = trimmed_text(entry.title);
  header.version = trimmed_text(entry.version);
  header.fallback = language == launch::Language::English &&
                    (entry.is_fallback || entry.content_locale == feed::ContentLocale::Ru);
  header.date = format_feed_date(entry.published_at, language);
  return header;
}

}  // namespace mirval::app
