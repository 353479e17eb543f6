// Article bodies: Markdown through cmark-gfm into plain-text blocks.

#include "app/model/update_body.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

#include "app/model/links.h"
#include "core/common/unicode.h"
#include "core/net/service_hosts.h"

namespace mirval::app {
namespace {

constexpr std::string_view kBullet = "\u2022";

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string_view literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal != nullptr ? std::string_view(literal) : std::string_view();
}

void add_weight(UpdateBlock& block, std::size_t start, bool strong) {
  if (strong && block.text.size() > start) {
    block.spans.push_back(UpdateSpan{start, block.text.size(), std::nullopt, kUpdateStrongWeight});
  }
}

// The plain text of a link's children: the literals of text, code and HTML, also inside
// emphasis; images and breaks give nothing.
void append_label(std::string& label, cmark_node* node) {
  for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        label += literal_of(child);
        break;
      case CMARK_NODE_IMAGE:
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        break;
      default:
        append_label(label, child);
    }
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

class MarkdownWalk {
 public:
  // The source's lines as the parser numbers them: a line ends with a line feed, a
  // carriage return, or both.
  explicit MarkdownWalk(std::string_view source) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = source.find_first_of("\r\n", start);
      lines_.push_back(source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + (source.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
  }

  void walk(cmark_node* first, std::vector<UpdateBlock>& blocks, bool in_list) {
    for (cmark_node* node = first; node != nullptr; node = cmark_node_next(node)) {
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_BLOCK_QUOTE:
          walk(cmark_node_first_child(node), blocks, in_list);
          break;
        case CMARK_NODE_LIST:
          walk_list(node, blocks);
          break;
        default: {
          UpdateBlock block;
          block.heading = cmark_node_get_type(node) == CMARK_NODE_HEADING;
          fill(block, node, false);
          if (cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH && !in_list &&
              block.text.find('\n') != std::string::npos) {
            std::ranges::move(split_update_lines(block), std::back_inserter(blocks));
          } else if (!block.text.empty()) {
            blocks.push_back(std::move(block));
          }
        }
      }
    }
  }

 private:
  void walk_list(cmark_node* list, std::vector<UpdateBlock>& blocks) {
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    const long start = cmark_node_get_list_start(list);
    long position = 0;
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item), ++position) {
      if (cmark_node_get_type(item) != CMARK_NODE_ITEM) continue;
      const std::size_t before = blocks.size();
      walk(cmark_node_first_child(item), blocks, true);
      if (blocks.size() > before) {
        blocks[before].marker = ordered ? fmt::format("{}.", start + position) : std::string(kBullet);
      }
    }
  }

  // The source bytes of a node's first and last character; none without a position.
  std::optional<std::pair<char, char>> source_ends(cmark_node* node) const {
    const int first_line = cmark_node_get_start_line(node);
    const int first_column = cmark_node_get_start_column(node);
    const int last_line = cmark_node_get_end_line(node);
    const int last_column = cmark_node_get_end_column(node);
    auto at = [&](int line, int column) -> std::optional<char> {
      if (line < 1 || column < 1 || static_cast<std::size_t>(line) > lines_.size()) return std::nullopt;
      std::string_view text = lines_[static_cast<std::size_t>(line) - 1];
      if (static_cast<std::size_t>(column) > text.size()) return std::nullopt;
      return text[static_cast<std::size_t>(column) - 1];
    };
    std::optional<char> first = at(first_line, first_column);
    std::optional<char> last = at(last_line, last_column);
    if (!first || !last) return std::nullopt;
    return std::pair{*first, *last};
  }

  // cmark resolves "[label][ref]", "[label][]" and "[label]" into links and images; they
  // stay references here: written as brackets at both ends, where inline links end with
  // ")" and autolinks start with "<" or the address.
  bool is_reference(cmark_node* node) const {
    std::optional<std::pair<char, char>> ends = source_ends(node);
    if (!ends) return false;
    const bool opens = ends->first == '[' || (ends->first == '!' && cmark_node_get_type(node) == CMARK_NODE_IMAGE);
    return opens && ends->second == ']';
  }

  void fill(UpdateBlock& block, cmark_node* node, bool strong) {
    const std::size_t start = block.text.size();
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        block.text += '\n';
        add_weight(block, start, strong);
        return;
      case CMARK_NODE_IMAGE:
        if (is_reference(node)) return;  // an image reference shows nothing
        append_label(block.text, node);
        add_weight(block, start, strong);
        return;
      case CMARK_NODE_LINK:
        if (is_reference(node)) break;  // the label as plain text
        fill_link(block, node, strong);
        return;
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: {
        std::string_view literal = literal_of(node);
        if (literal.ends_with('\n')) literal.remove_suffix(1);
        block.text += literal;
        add_weight(block, start, strong);
        return;
      }
      default:
        break;
    }
    if (cmark_node_first_child(node) != nullptr) {
      const bool inner_strong = strong || cmark_node_get_type(node) == CMARK_NODE_STRONG;
      for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
        fill(block, child, inner_strong);
      }
      return;
    }
    block.text += literal_of(node);
    add_weight(block, start, strong);
  }

  void fill_link(UpdateBlock& block, cmark_node* node, bool strong) {
    std::string label;
    append_label(label, node);
    const char* url = cmark_node_get_url(node);
    const std::string destination = url != nullptr ? url : "";
    std::optional<ValidLink> valid = valid_destination(destination);
    std::string display = label;
    if (valid && label == destination) {
      std::optional<std::string_view> wiki = wiki_item_name(*valid);
      display = wiki ? wiki_link_title(*wiki) : valid->host;
    }
    if (display.empty()) return;
    const std::size_t start = block.text.size();
    block.text += display;
    if (valid) {
      block.spans.push_back(UpdateSpan{start, block.text.size(), kUpdateLinkColor,
                                       strong ? std::optional<int>(kUpdateStrongWeight) : std::nullopt});
      block.links.push_back(UpdateLink{start, block.text.size(), destination});
    } else {
      add_weight(block, start, strong);
    }
  }

  std::vector<std::string_view> lines_;
};

// How deep the tree goes, counted without recursion: the walk and the fill below recurse
// once per level, so a body nested deeper than `kMaxUpdateNesting` never reaches them.
bool nested_too_deep(cmark_node* root) {
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(root), &cmark_iter_free);
  if (!iter) return true;
  std::size_t depth = 0;
  for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    // Only nodes with children count; an empty container is entered and left alike.
    if (cmark_node_first_child(cmark_iter_get_node(iter.get())) == nullptr) continue;
    if (event == CMARK_EVENT_EXIT) {
      --depth;
    } else if (++depth > kMaxUpdateNesting) {
      return true;
    }
  }
  return false;
}

cmark_syntax_extension* autolink_extension() {
  static cmark_syntax_extension* extension = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("autolink");
  }();
  return extension;
}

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
  std::vector<std::vector<UpdateSpan>> spans = collect_line_spans(block, ranges);
  std::vector<std::vector<UpdateLink>> links = collect_line_links(block, ranges);
  std::vector<UpdateBlock> lines;
  lines.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    lines.push_back(UpdateBlock{std::string(text.substr(start, end - start)), std::move(spans[i]), std::move(links[i]),
                                std::string(kBullet), false});
  }
  return lines;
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

UpdateBody render_update_body(std::optional<std::string_view> title, std::string_view body) {
  UpdateBody result;
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  std::unique_ptr<cmark_node, NodeDeleter> root;
  if (parser && autolink_extension() != nullptr &&
      cmark_parser_attach_syntax_extension(parser.get(), autolink_extension()) != 0) {
    cmark_parser_feed(parser.get(), body.data(), body.size());
    root.reset(cmark_parser_finish(parser.get()));
  }
  if (!root || cmark_node_get_type(root.get()) != CMARK_NODE_DOCUMENT || nested_too_deep(root.get())) {
    result.blocks.push_back(UpdateBlock{std::string(body), {}, {}, std::nullopt, false});
  } else {
    MarkdownWalk(body).walk(cmark_node_first_child(root.get()), result.blocks, false);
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

std::pair<std::size_t, std::size_t> utf16_range(std::string_view utf8, std::size_t start, std::size_t end) {
  // Lead bytes start a code point; four-byte sequences take two UTF-16 units.
  auto units = [&](std::size_t until) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::min(until, utf8.size()); ++i) {
      const auto byte = static_cast<unsigned char>(utf8[i]);
      if ((byte & 0xC0) != 0x80) count += byte >= 0xF0 ? 2 : 1;
    }
    return count;
  };
  return {units(start), units(end)};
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

std::shared_ptr<const feed::EntryRendering> render_entry_body(const feed::Entry& entry) {
  const std::optional<std::string> title = trimmed_text(entry.title);
  return std::make_shared<const feed::EntryRendering>(
      feed::EntryRendering{render_update_body(title ? std::optional<std::string_view>(*title) : std::nullopt, entry.body)});
}

void UpdateBodyPreparer::prepare(std::vector<feed::Entry>& entries) {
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
    if (entry.rendering) continue;
    entry.rendering = rendered_before(entry);
    if (!entry.rendering) entry.rendering = render_entry_body(entry);
  }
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
