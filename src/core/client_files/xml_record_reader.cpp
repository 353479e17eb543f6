/*
 * Turns the tokenizer's flat events into elements, joined texts and file records, and checks the
 * document's shape. Reads go through pull(), which first returns an event that next_child() put
 * back, then asks the tokenizer and shows each new event to the optional shape check. The two
 * shortcuts that read plain text straight from the tokenizer bypass pull(), so they run only while
 * no event is pending. Returned texts point into the document where possible, otherwise into
 * scratch_, which the next joined text overwrites, or into blocks the reader keeps. Failures
 * travel up as error strings.
 */
#include "core/client_files/xml_record_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace mirval {
namespace {

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Top-level text may also hold form feeds.
bool is_outside_root_blank(char c) { return is_blank_byte(c) || c == '\f'; }

// The position in this table is also the field's bit in read_raw_file(), so the table must not
// outgrow the bits of an unsigned.
constexpr std::array<std::pair<std::string_view, std::string_view RawFile::*>, 10> kRawFileFields = {{
    {"path", &RawFile::path},
    {"hash", &RawFile::hash},
    {"original_size", &RawFile::original_size},
    {"compressed_size", &RawFile::compressed_size},
    {"url", &RawFile::url},
    {"compressed", &RawFile::compressed},
    {"compression", &RawFile::compression},
    {"status", &RawFile::status},
    {"critical", &RawFile::critical},
    {"existence_only", &RawFile::existence_only},
}};

// The child that a tag event stands for, where character data is not in question.
std::expected<XmlChild, std::string> markup_child(const XmlEvent& event) {
  switch (event.kind) {
    case XmlEventKind::StartTag:
    case XmlEventKind::EmptyTag:
      return XmlChild{.kind = XmlChild::Kind::Element,
                      .name = xml_local_name(event.name),
                      .attributes = event.attributes,
                      .empty = event.kind == XmlEventKind::EmptyTag};
    case XmlEventKind::EndTag:
      return XmlChild{.kind = XmlChild::Kind::End};
    default:  // EndOfInput or a DTD, both refused by the pre-scan
      return std::unexpected("XML document ends inside an element");
  }
}

}  // namespace

XmlShapeCheck::XmlShapeCheck(std::string_view root_name) : root_name_(root_name) {}

// take() sends every event outside the root here, but from inside the root only a start tag at the
// nesting limit, a DTD or the end of input.
std::expected<void, std::string> XmlShapeCheck::take_rare(const XmlEvent& event) {
  switch (event.kind) {
    case XmlEventKind::StartTag:
      if (depth_ == 0) {
        // The name is compared as written, with any prefix, although read_root() reports the local
        // name only.
        if (event.name != root_name_) return std::unexpected("Expected patch root");
        // A second root is not refused at its tag: it raises roots_ to 2, and the check at the end
        // of input fails.
        ++roots_;
      } else if (depth_ == kMaxOpenElements) {
        // With 32 elements open, the 33rd start tag fails. An empty tag at that depth passes,
        // since it opens nothing.
        return std::unexpected("XML nesting limit");
      }
      ++depth_;
      break;
    case XmlEventKind::EndTag:
      --depth_;  // the tokenizer refuses an end tag without an open element
      break;
    case XmlEventKind::EmptyTag:
      if (depth_ == 0) return std::unexpected("Empty or unexpected root");
      break;
    case XmlEventKind::Text:
      if (depth_ == 0 && !std::all_of(event.text.begin(), event.text.end(), is_outside_root_blank)) {
        return std::unexpected("Text outside root");
      }
      break;
    case XmlEventKind::Doctype:
      return std::unexpected("DTD is forbidden");
    case XmlEventKind::Reference:
    case XmlEventKind::CData:
    case XmlEventKind::Comment:
    case XmlEventKind::Pi:
    case XmlEventKind::XmlDeclaration:
      break;
    case XmlEventKind::EndOfInput:
      // An input without any root arrives here with roots_ at 0, and one that stops inside an
      // element with depth_ above 0.
      if (roots_ != 1 || depth_ != 0) return std::unexpected("Invalid patch root");
      break;
  }
  return {};
}

std::expected<void, std::string> prescan_xml(std::string_view document, std::string_view root_name) {
  if (document.size() > kMaxXmlDocumentBytes) return std::unexpected("Manifest exceeds 32 MiB");
  XmlTokenizer tokenizer(document);
  XmlShapeCheck shape(root_name);
  while (true) {
    auto event = tokenizer.next();
    if (!event) return std::unexpected(std::move(event.error()));
    // The shape check must see EndOfInput before the loop returns, because the root count is
    // judged on that event.
    if (auto taken = shape.take(*event); !taken) return taken;
    if (event->kind == XmlEventKind::EndOfInput) return {};
  }
}

std::string_view trim_xml_blanks(std::string_view text) {
  while (!text.empty() && is_blank_byte(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_byte(text.back())) text.remove_suffix(1);
  return text;
}

std::string invalid_text_error(std::string_view trimmed_text, std::string_view struct_name) {
  std::string quoted;
  quoted.reserve(trimmed_text.size() + 2);
  quoted.push_back('"');
  for (std::size_t i = 0; i < trimmed_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed_text[i]);
    // The escaped cases continue with the next character of the loop; only the default leaves the
    // switch for the tests below.
    switch (c) {
      case '"': quoted += "\\\""; continue;
      case '\\': quoted += "\\\\"; continue;
      case '\n': quoted += "\\n"; continue;
      case '\r': quoted += "\\r"; continue;
      case '\t': quoted += "\\t"; continue;
      case '\0': quoted += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < trimmed_text.size() && static_cast<unsigned char>(trimmed_text[i + 1]) <= 0x9F) {
      quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(trimmed_text[i + 1]));  // C1 controls
      ++i;
    } else {
      quoted.push_back(static_cast<char>(c));
    }
  }
  quoted.push_back('"');
  return fmt::format("invalid type: string {}, expected struct {}", quoted, struct_name);
}

std::string duplicate_field_error(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// For a run named "file", the children file, file, other, file go like this: the first opens the
// run, the second finds it open, "other" closes it, and the last finds it seen but closed, which
// is the error. A name that matches no run closes them all.
std::expected<void, std::string> enter_run(std::initializer_list<ElementRun*> runs, std::string_view child_name) {
  for (ElementRun* run : runs) {
    if (run->name != child_name) {
      run->open = false;
    } else if (!run->open) {
      if (run->seen) return std::unexpected(duplicate_field_error(run->name));
      run->seen = run->open = true;
    }
  }
  return {};
}

XmlRecordReader::XmlRecordReader(std::string_view document) : doc_(document), tokenizer_(document) {}

// The check starts at depth 0, so this has to be called before the first read; later, the end tags
// of elements already open would not match its count.
void XmlRecordReader::check_shape(std::string_view root_name) { shape_.emplace(root_name); }

std::expected<XmlEvent, std::string> XmlRecordReader::pull() {
  if (has_pending_) {
    // The event was shown to shape_ when it was first pulled. Showing it again would count its tag
    // twice.
    has_pending_ = false;
    return pending_;
  }
  auto event = tokenizer_.next();
  if (event && shape_) {
    if (auto taken = shape_->take(*event); !taken) return std::unexpected(std::move(taken.error()));
  }
  return event;
}

std::expected<void, std::string> XmlRecordReader::finish() {
  while (true) {
    auto event = pull();
    if (!event) return std::unexpected(std::move(event.error()));
    // The end of input has passed through pull() by now, so a set shape check has also judged the
    // document as a whole.
    if (event->kind == XmlEventKind::EndOfInput) return {};
  }
}

// Skips whatever precedes the first start or empty tag. A DTD is skipped too unless check_shape()
// is on, so without it the caller relies on an earlier prescan_xml().
std::expected<XmlChild, std::string> XmlRecordReader::read_root() {
  while (true) {
    auto event = pull();
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->kind == XmlEventKind::StartTag || event->kind == XmlEventKind::EmptyTag) {
      return XmlChild{.kind = XmlChild::Kind::Element,
                      .name = xml_local_name(event->name),
                      .attributes = event->attributes,
                      .empty = event->kind == XmlEventKind::EmptyTag};
    }
    if (event->kind == XmlEventKind::EndOfInput) return std::unexpected("XML document without a root element");
  }
}

std::expected<XmlChild, std::string> XmlRecordReader::next_child() {
  // Character data, references and CDATA sections next to each other form one text;
  // comments and processing instructions between them are passed over.
  std::string_view first;
  bool joined = false;
  std::size_t pieces = 0;
  while (true) {
    auto event = pull();
    if (!event) return std::unexpected(std::move(event.error()));
    switch (event->kind) {
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
      case XmlEventKind::CData:
        // A single plain text is returned without copying. For "a", a reference and "b", first is
        // "a"; the reference moves it to scratch_ and adds its own text, and "b" is appended after
        // it.
        if (pieces == 0 && event->kind == XmlEventKind::Text) {
          first = event->text;  // lives in the document
        } else {
          if (!joined) {
            // Assigning also drops the previous text. When the run begins with a reference or
            // CDATA, first is empty and scratch_ simply starts out empty.
            scratch_.assign(first);
            joined = true;
          }
          scratch_.append(event->text);
        }
        // Counts events, not characters, so an empty CDATA section still yields a Text child.
        ++pieces;
        continue;
      case XmlEventKind::Comment:
      case XmlEventKind::Pi:
      case XmlEventKind::XmlDeclaration:
        continue;
      default:
        break;
    }
    if (pieces > 0) {
      // The markup that ended the text has already been read. It is put back for the next pull(),
      // which returns it before the tokenizer moves on.
      pending_ = *event;
      has_pending_ = true;
      return XmlChild{.kind = XmlChild::Kind::Text, .text = joined ? std::string_view(scratch_) : first};
    }
    return markup_child(*event);
  }
}

std::expected<XmlChild, std::string> XmlRecordReader::next_element() {
  // A pending event comes before the tokenizer's position, so skipping ahead is left out then.
  // Text skipped here never reaches shape_, which accepts any text inside the root.
  if (!has_pending_) tokenizer_.skip_plain_text();
  while (true) {
    auto event = pull();
    if (!event) return std::unexpected(std::move(event.error()));
    switch (event->kind) {
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
      case XmlEventKind::CData:
      case XmlEventKind::Comment:
      case XmlEventKind::Pi:
      case XmlEventKind::XmlDeclaration:
        continue;
      default:
        return markup_child(*event);
    }
  }
}

std::expected<void, std::string> XmlRecordReader::skip(const XmlChild& element) {
  // An empty tag has no end tag to wait for; reading on would consume the parent's content.
  if (element.empty) return {};
  // Starts at 1 for the element itself, whose start tag has been read. In <a><c></c></a> the depth
  // goes 1, 2, 1, 0, and the loop stops just after </a>.
  std::size_t depth = 1;
  while (depth > 0) {
    auto event = pull();
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->kind == XmlEventKind::StartTag) ++depth;
    if (event->kind == XmlEventKind::EndTag) --depth;
    if (event->kind == XmlEventKind::EndOfInput || event->kind == XmlEventKind::Doctype) {
      return std::unexpected("XML document ends inside an element");
    }
  }
  return {};
}

std::expected<std::string_view, std::string> XmlRecordReader::read_field_text(const XmlChild& element, bool keep) {
  if (element.empty) return std::string_view();
  // Nearly every field is plain text: read it and the end tag in one step. The element
  // was the last event read, so nothing is pending.
  if (!has_pending_) {
    if (auto plain = tokenizer_.read_plain_content()) {
      // This end tag did not come through pull(). Without the call depth_ would stay one too high
      // after each plain field, soon reaching the nesting limit.
      if (shape_) (void)shape_->take(XmlEvent{.kind = XmlEventKind::EndTag});  // only counts the depth
      return trim_xml_blanks(*plain);
    }
  }
  const std::string_view field = element.name;
  std::string_view text;
  while (true) {
    auto child = next_child();
    if (!child) return std::unexpected(std::move(child.error()));
    if (child->kind == XmlChild::Kind::End) break;
    if (child->kind == XmlChild::Kind::Element) {
      return std::unexpected(fmt::format("XML element <{}> inside field `{}` where only text may stand",
                                         child->name.substr(0, 64), field));
    }
    text = child->text;  // next_child joins all text up to the next markup
  }
  text = trim_xml_blanks(text);
  // Trimming first means that only the remaining bytes are stored. The parameter hides the method
  // of the same name, hence this->.
  return keep ? this->keep(text) : text;
}

std::string_view XmlRecordReader::keep(std::string_view text) {
  const std::less_equal<const char*> at_most;  // a total order, also between unrelated buffers
  const bool in_document = at_most(doc_.data(), text.data()) && at_most(text.data() + text.size(), doc_.data() + doc_.size());
  // Text that lies wholly inside the document already lives long enough, and empty text needs no
  // storage, so store() gets at least one byte.
  if (text.empty() || in_document) return text;
  return store(text);
}

std::string_view XmlRecordReader::store(std::string_view text) {
  if (text.size() > block_left_) {
    // Small texts share blocks of 65,536 bytes; a text of 100,000 gets a block of exactly that
    // size. The rest of the previous block stays unused, and its texts stay where they are, since
    // blocks_ moves only the pointers.
    const std::size_t size = std::max<std::size_t>(text.size(), 64 * 1024);
    blocks_.push_back(std::make_unique<char[]>(size));
    block_free_ = blocks_.back().get();
    block_left_ = size;
  }
  std::memcpy(block_free_, text.data(), text.size());
  const std::string_view stored(block_free_, text.size());
  block_free_ += text.size();
  block_left_ -= text.size();
  return stored;
}

std::expected<RawFile, std::string> XmlRecordReader::read_raw_file(const XmlChild& element, bool keep) {
  RawFile raw;
  if (element.empty) return raw;
  unsigned seen = 0;
  while (true) {
    auto child = next_element();  // free text inside a record means nothing
    if (!child) return std::unexpected(std::move(child.error()));
    if (child->kind == XmlChild::Kind::End) return raw;
    const auto field = std::find_if(kRawFileFields.begin(), kRawFileFields.end(),
                                    [&](const auto& f) { return f.first == child->name; });
    if (field == kRawFileFields.end()) {
      // An unknown element is passed over with all it holds and sets no bit, so it may repeat.
      if (auto skipped = skip(*child); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    // "hash" is at position 1 and gets bit 2. A second one finds that bit set and fails, even when
    // other fields stand between them or the first was empty.
    const unsigned bit = 1u << (field - kRawFileFields.begin());
    if (seen & bit) return std::unexpected(duplicate_field_error(field->first));
    seen |= bit;
    auto text = read_field_text(*child, keep);
    if (!text) return std::unexpected(std::move(text.error()));
    raw.*(field->second) = *text;
  }
}

}  // namespace mirval
