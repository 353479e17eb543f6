#include "core/client_files/xml_tokenizer.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace mirval {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' || c == '&' ||
         c == '?' || c == ';';
}

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t invalid_utf8_offset(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the bulk of every manifest.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + length > n || p[i + 1] < low || p[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::size_t encode_utf8(std::uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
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
  return encode_utf8(value, out);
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

std::string_view xml_local_name(std::string_view qualified_name) {
  const std::size_t colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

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
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = validated_ = 3;
}

std::unexpected<std::string> XmlTokenizer::fail_at(std::size_t position, std::string_view message) {
  failed_ = true;
  error_ = fmt::format("XML syntax error at byte {}: {}", position, message);
  // Names quoted in the message come from the document and may not be UTF-8 yet.
  for (std::size_t at = invalid_utf8_offset(error_); at != std::string_view::npos;
       at = invalid_utf8_offset(error_)) {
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
  // Every byte an event covers must be UTF-8; markup delimiters are ASCII, so a sequence
  // never straddles two events of a well-formed document.
  const std::size_t bad = invalid_utf8_offset(doc_.substr(validated_, pos_ - validated_));
  if (bad != std::string_view::npos) return fail_at(validated_ + bad, "invalid UTF-8");
  validated_ = pos_;
  if (event->kind == XmlEventKind::EndOfInput) finished_ = true;
  if (event->kind == XmlEventKind::Doctype) {
    // Reported once so the reader can refuse it by name; nothing past it is read.
    (void)fail_at(start, "document type declarations are not supported");
  }
  return event;
}

void XmlTokenizer::skip_spaces() {
  while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
}

std::string_view XmlTokenizer::read_name() {
  const std::size_t start = pos_;
  while (pos_ < doc_.size() && !ends_name(doc_[pos_])) ++pos_;
  return doc_.substr(start, pos_ - start);
}

std::expected<XmlEvent, std::string> XmlTokenizer::read_event() {
  if (pos_ >= doc_.size()) return XmlEvent{};
  const char c = doc_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  const std::size_t start = pos_;
  while (pos_ < doc_.size() && doc_[pos_] != '<' && doc_[pos_] != '&') ++pos_;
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
  if (rest.starts_with("<!--")) return read_until("-->", pos_ + 4, XmlEventKind::Comment, "comment");
  if (rest.starts_with("<![CDATA[")) return read_until("]]>", pos_ + 9, XmlEventKind::CData, "CDATA section");
  if (rest.starts_with("<!DOCTYPE")) {
    pos_ += 9;
    return XmlEvent{.kind = XmlEventKind::Doctype};
  }
  if (rest.starts_with("<!")) return fail("unknown markup declaration");
  if (rest.starts_with("<?")) return read_processing_instruction();
  if (rest.starts_with("</")) return read_end_tag();
  return read_tag();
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
