#include "core/client_files/xml_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "core/common/unicode.h"

namespace mirval {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Byte classes looked up in one table: names and character data are scanned byte by byte.
enum : std::uint8_t { kEndsName = 1, kEndsText = 2 };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : std::string_view(" \t\n\r/>=<\"'&?;")) table[c] |= kEndsName;
  table['<'] |= kEndsText;
  table['&'] |= kEndsText;
  return table;
}();

bool has_class(char c, std::uint8_t bit) { return (kByteClass[static_cast<unsigned char>(c)] & bit) != 0; }

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the reference whose body (between "&" and ";") is `body` into `out`; gives the
// number of bytes written, or 0 for a reference this reader does not know.
std::size_t decode_reference(std::string_view body, char* out) {
  if (body == "amp") return out[0] = '&', 1;
  if (body == "lt") return out[0] = '<', 1;
  if (body == "gt") return out[0] = '>', 1;
  if (body == "quot") return out[0] = '"', 1;
  if (body == "apos") return out[0] = '\'', 1;
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : digits) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return 0;
  }
  if (!is_xml_char(value)) return 0;
  return encode_utf8(static_cast<char32_t>(value), out);
}

// Length of the reference starting at `text[0] == '&'` including its ";", or 0 when no ";"
// closes it within a sane distance.
std::size_t reference_length(std::string_view text) {
  constexpr std::size_t kLongest = 64;  // far beyond any reference we resolve
  const std::size_t end = text.substr(0, kLongest).find(';');
  return end == std::string_view::npos ? 0 : end + 1;
}

// A name as quoted in an error message: long names are cut short.
std::string_view shown(std::string_view name) { return name.substr(0, 64); }

}  // namespace

std::string decode_xml_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp);
    const std::size_t length = reference_length(raw);
    char buffer[4];
    const std::size_t written = length == 0 ? 0 : decode_reference(raw.substr(1, length - 2), buffer);
    if (written == 0) {  // not accepted by the tokenizer; keep the text as it stands
      out.push_back('&');
      raw.remove_prefix(1);
      continue;
    }
    out.append(buffer, written);
    raw.remove_prefix(length);
  }
  return out;
}

XmlTokenizer::XmlTokenizer(std::string_view document) : doc_(document) {
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  checked_ = pos_;
}

bool XmlTokenizer::utf8_fault_before(std::size_t end) {
  // The document's first fault is found by passing over it once, in steps a little ahead
  // of the reading, each still in the cache when it is tokenized; an event is refused for
  // the fault once the event covers it. Markup delimiters are ASCII, so a sequence never
  // straddles two events, and the first fault of the document is the first of the event
  // that holds it.
  constexpr std::size_t kStep = 64 * 1024;
  while (first_invalid_utf8_ == std::string_view::npos && checked_ < end) {
    std::size_t stop = std::min(doc_.size(), std::max(end, checked_ + kStep));
    // A step takes in the continuation bytes after its end, so it never ends inside a
    // sequence: each step then starts where a pass over the whole document would start a
    // sequence, and finds the same first fault.
    for (int extra = 0; extra < 3 && stop < doc_.size() && (static_cast<unsigned char>(doc_[stop]) & 0xC0) == 0x80;
         ++extra) {
      ++stop;
    }
    const std::size_t bad = first_invalid_utf8(doc_.substr(checked_, stop - checked_));
    if (bad != std::string_view::npos) first_invalid_utf8_ = checked_ + bad;
    checked_ = stop;
  }
  return first_invalid_utf8_ < end;
}

std::unexpected<std::string> XmlTokenizer::fail_at(std::size_t position, std::string_view message) {
  failed_ = true;
  error_ = fmt::format("XML syntax error at byte {}: {}", position, message);
  // Names quoted in the message come from the document and may not be UTF-8 yet.
  for (std::size_t at = first_invalid_utf8(error_); at != std::string_view::npos;
       at = first_invalid_utf8(error_)) {
    error_[at] = '?';
  }
  return std::unexpected(error_);
}

std::unexpected<std::string> XmlTokenizer::fail(std::string_view message) { return fail_at(pos_, message); }

std::expected<XmlEvent, std::string> XmlTokenizer::next() {
  if (failed_) return std::unexpected(error_);
  if (finished_) return XmlEvent{};
  const std::size_t start = pos_;
  auto event = read_event();
  if (!event) return event;
  // Every byte an event covers must be UTF-8.
  if (utf8_fault_before(pos_)) return fail_at(first_invalid_utf8_, "invalid UTF-8");
  if (event->kind == XmlEventKind::EndOfInput) finished_ = true;
  if (event->kind == XmlEventKind::Doctype) {
    // Reported once so the reader can refuse it by name; nothing past it is read.
    (void)fail_at(start, "document type declarations are not supported");
  }
  return event;
}

std::optional<std::string_view> XmlTokenizer::read_plain_content() {
  if (failed_ || finished_ || open_.empty()) return std::nullopt;
  std::size_t end = pos_;
  while (end < doc_.size() && !has_class(doc_[end], kEndsText)) ++end;
  // "</" + the open name + ">": the name cannot hold a byte that ends a name, so
  // read_end_tag would read the same one, with no space before the ">".
  const std::string_view name = open_.back();
  const std::string_view rest = doc_.substr(end);
  if (rest.size() < name.size() + 3 || !rest.starts_with("</") || rest.substr(2, name.size()) != name ||
      rest[name.size() + 2] != '>') {
    return std::nullopt;
  }
  const std::size_t after = end + name.size() + 3;
  if (utf8_fault_before(after)) return std::nullopt;  // next() reports where
  const std::string_view text = doc_.substr(pos_, end - pos_);
  pos_ = after;
  open_.pop_back();
  return text;
}

void XmlTokenizer::skip_plain_text() {
  if (failed_ || finished_) return;
  std::size_t end = pos_;
  while (end < doc_.size() && !has_class(doc_[end], kEndsText)) ++end;
  if (end < doc_.size() && doc_[end] == '&') return;  // the text goes on after the reference
  if (utf8_fault_before(end)) return;                  // next() reports it
  pos_ = end;
}

void XmlTokenizer::skip_spaces() {
  while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
}

std::string_view XmlTokenizer::read_name() {
  const std::size_t start = pos_;
  while (pos_ < doc_.size() && !has_class(doc_[pos_], kEndsName)) ++pos_;
  return doc_.substr(start, pos_ - start);
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_event() {
  if (pos_ >= doc_.size()) return XmlEvent{};
  const char c = doc_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  const std::size_t start = pos_;
  while (pos_ < doc_.size() && !has_class(doc_[pos_], kEndsText)) ++pos_;
  return XmlEvent{.kind = XmlEventKind::Text, .text = doc_.substr(start, pos_ - start)};
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_reference() {
  const std::string_view rest = doc_.substr(pos_);
  const std::size_t length = reference_length(rest);
  if (length == 0) return fail("unterminated reference");
  const std::size_t written = decode_reference(rest.substr(1, length - 2), reference_);
  if (written == 0) return fail(fmt::format("unknown or invalid reference {}", shown(rest.substr(0, length))));
  pos_ += length;
  return XmlEvent{.kind = XmlEventKind::Reference, .text = std::string_view(reference_, written)};
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_until(std::string_view terminator, std::size_t content_start,
                                                                XmlEventKind kind, std::string_view what) {
  const std::size_t end = doc_.find(terminator, content_start);
  if (end == std::string_view::npos) return fail(fmt::format("unterminated {}", what));
  pos_ = end + terminator.size();
  return XmlEvent{.kind = kind, .text = doc_.substr(content_start, end - content_start)};
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_markup() {
  const std::string_view rest = doc_.substr(pos_);
  switch (rest.size() > 1 ? rest[1] : '\0') {
    case '/':
      return read_end_tag();
    case '?':
      return read_processing_instruction();
    case '!':
      if (rest.starts_with("<!--")) return read_until("-->", pos_ + 4, XmlEventKind::Comment, "comment");
      if (rest.starts_with("<![CDATA[")) return read_until("]]>", pos_ + 9, XmlEventKind::CData, "CDATA section");
      if (rest.starts_with("<!DOCTYPE")) {
        pos_ += 9;
        return XmlEvent{.kind = XmlEventKind::Doctype};
      }
      return fail("unknown markup declaration");
    default:
      return read_tag();
  }
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_processing_instruction() {
  pos_ += 2;
  const std::string_view target = read_name();
  if (target.empty()) return fail("processing instruction without a target");
  if (pos_ < doc_.size() && !is_space(doc_[pos_]) && !doc_.substr(pos_).starts_with("?>")) {
    return fail("malformed processing instruction target");
  }
  const auto kind = target == "xml" ? XmlEventKind::XmlDeclaration : XmlEventKind::Pi;
  auto event = read_until("?>", pos_, kind, "processing instruction");
  if (event) event->name = target;
  return event;
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_end_tag() {
  const std::size_t start = pos_;
  pos_ += 2;
  const std::string_view name = read_name();
  if (name.empty()) return fail("end tag without a name");
  skip_spaces();
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail("malformed end tag");
  ++pos_;
  if (open_.empty()) return fail_at(start, fmt::format("end tag </{}> without an open element", shown(name)));
  if (open_.back() != name) {
    return fail_at(start, fmt::format("end tag </{}> does not close <{}>", shown(name), shown(open_.back())));
  }
  open_.pop_back();
  return XmlEvent{.kind = XmlEventKind::EndTag, .name = name};
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_tag() {
  ++pos_;
  const std::string_view name = read_name();
  if (name.empty()) return fail("tag without a name");
  attributes_.clear();
  while (true) {
    const std::size_t before_space = pos_;
    skip_spaces();
    if (pos_ >= doc_.size()) return fail("unterminated tag");
    if (doc_[pos_] == '>') {
      ++pos_;
      open_.push_back(name);
      return XmlEvent{.kind = XmlEventKind::StartTag, .name = name, .attributes = &attributes_};
    }
    if (doc_.substr(pos_).starts_with("/>")) {
      pos_ += 2;
      return XmlEvent{.kind = XmlEventKind::EmptyTag, .name = name, .attributes = &attributes_};
    }
    if (pos_ == before_space) return fail("attributes must be separated by white space");
    const std::size_t name_start = pos_;
    const std::string_view attribute = read_name();
    if (attribute.empty()) return fail("malformed attribute");
    skip_spaces();
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return fail(fmt::format("attribute {} without a value", shown(attribute)));
    ++pos_;
    skip_spaces();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) return fail("attribute value not quoted");
    const char quote = doc_[pos_++];
    const std::size_t value_start = pos_;
    while (pos_ < doc_.size() && doc_[pos_] != quote) {
      if (doc_[pos_] == '<') return fail("\"<\" in an attribute value");
      if (doc_[pos_] == '&') {
        const std::string_view rest = doc_.substr(pos_);
        const std::size_t length = reference_length(rest);
        char scratch[4];
        if (length == 0 || decode_reference(rest.substr(1, length - 2), scratch) == 0) {
          return fail("unknown or invalid reference in an attribute value");
        }
        pos_ += length;
        continue;
      }
      ++pos_;
    }
    if (pos_ >= doc_.size()) return fail("unterminated attribute value");
    const std::string_view value = doc_.substr(value_start, pos_ - value_start);
    ++pos_;
    // Repeated names make the tag ill-formed; a hash set keeps tags with many attributes linear.
    constexpr std::size_t kLinearScan = 16;
    bool repeated = false;
    if (attributes_.size() < kLinearScan) {
      for (const XmlAttribute& seen : attributes_) repeated = repeated || seen.name == attribute;
    } else {
      if (attributes_.size() == kLinearScan) {
        attribute_names_.clear();
        for (const XmlAttribute& seen : attributes_) attribute_names_.insert(seen.name);
      }
      repeated = !attribute_names_.insert(attribute).second;
    }
    if (repeated) return fail_at(name_start, fmt::format("attribute {} repeated", shown(attribute)));
    attributes_.push_back({attribute, value});
  }
}

}  // namespace mirval
