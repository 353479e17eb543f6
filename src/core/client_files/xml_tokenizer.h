#pragma once

// A small pull tokenizer for the XML documents the service publishes ("manifest.xml",
// "servers.xml"). It reports markup exactly as written — start, end and empty-element tags
// apart, references as events of their own, comments and processing instructions — so the
// readers above it can apply their own structural rules. Only what those documents need is
// supported: no DTD (it is reported and then refused), no entities beyond the five
// predefined ones and numeric character references. Input must be UTF-8; a leading
// byte-order mark is skipped.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mirval {

enum class XmlEventKind {
  StartTag,        // <name attr="v">
  EndTag,          // </name>
  EmptyTag,        // <name attr="v"/>
  Text,            // character data up to the next markup or reference; raw, never empty
  Reference,       // &amp; &#65; ...; `text` holds the character it stands for
  CData,           // <![CDATA[...]]>; `text` holds the content
  Comment,         // <!--...-->
  Pi,              // <?target ...?> other than the XML declaration
  XmlDeclaration,  // <?xml ...?>
  Doctype,         // <!DOCTYPE ...; reported on sight, the tokenizer refuses to go further
  EndOfInput,
};

struct XmlAttribute {
  std::string_view name;
  std::string_view raw_value;  // as written between the quotes; references unresolved
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::EndOfInput;
  std::string_view name{};  // tags: the whole qualified name; Pi: the target
  std::string_view text{};  // Text, Reference, CData, Comment, Pi: the content
  // StartTag and EmptyTag only; valid until the next call of next().
  const std::vector<XmlAttribute>* attributes = nullptr;
};

// The local part of a qualified name: what follows the first ":", or the whole name.
inline std::string_view xml_local_name(std::string_view qualified_name) {
  for (std::size_t i = 0; i < qualified_name.size(); ++i) {  // names are short: no library call
    if (qualified_name[i] == ':') return qualified_name.substr(i + 1);
  }
  return qualified_name;
}

// Resolves the references of an attribute value or text the tokenizer has accepted.
std::string decode_xml_text(std::string_view raw);

class XmlTokenizer {
 public:
  explicit XmlTokenizer(std::string_view document);

  // The next event, or a syntax error ("XML syntax error at byte {}: {}"). After an error
  // or EndOfInput every further call gives the same answer again.
  std::expected<XmlEvent, std::string> next();

  // Called right after a StartTag event: when the element holds only character data (no
  // reference, no markup) up to its own end tag, reads through that end tag and gives the
  // data, exactly as the Text and EndTag events next() would give (no Text for none);
  // otherwise reads nothing and gives nothing.
  std::optional<std::string_view> read_plain_content();

  // Passes over the character data that the next event would give as Text, where it
  // holds neither a reference nor a byte that is not UTF-8. For readers that ignore text
  // inside elements.
  void skip_plain_text();

  // Number of elements open after the last event.
  std::size_t depth() const { return open_.size(); }

 private:
  std::expected<XmlEvent, std::string> read_event();
  std::expected<XmlEvent, std::string> read_markup();
  std::expected<XmlEvent, std::string> read_tag();
  std::expected<XmlEvent, std::string> read_end_tag();
  std::expected<XmlEvent, std::string> read_reference();
  std::expected<XmlEvent, std::string> read_until(std::string_view terminator, std::size_t content_start,
                                                   XmlEventKind kind, std::string_view what);
  std::expected<XmlEvent, std::string> read_processing_instruction();
  std::string_view read_name();
  void skip_spaces();
  std::unexpected<std::string> fail(std::string_view message);
  std::unexpected<std::string> fail_at(std::size_t position, std::string_view message);
  // Whether a byte before `end` is not UTF-8; checks the document up to there if need be.
  bool utf8_fault_before(std::size_t end);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::size_t first_invalid_utf8_ = std::string_view::npos;  // of the document's bytes checked so far
  std::size_t checked_ = 0;  // bytes before this are checked
  std::vector<std::string_view> open_;
  std::vector<XmlAttribute> attributes_;
  std::unordered_set<std::string_view> attribute_names_;  // for tags with many attributes
  char reference_[4] = {};
  bool finished_ = false;
  std::string error_;
  bool failed_ = false;
};

}  // namespace mirval
