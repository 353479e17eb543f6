#pragma once

// What "manifest.xml" and "servers.xml" share: the structural pre-scan run before any
// record is built, and the record layer that reads elements, runs of repeated elements and
// the "file" records on top of XmlTokenizer.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"
#include "core/client_files/xml_tokenizer.h"

namespace mirval {

inline constexpr std::size_t kMaxXmlDocumentBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kMaxFileRecords = 200'000;

// Checks the document's shape before it is read: size, exactly one root named `root_name`,
// at most 32 open elements, no DTD, nothing but white space outside the root. The failure
// texts name "patch" whatever the root name is.
std::expected<void, std::string> prescan_xml(std::string_view document, std::string_view root_name);

// The shape rules of prescan_xml (all but the size), given the document's events in order.
class XmlShapeCheck {
 public:
  explicit XmlShapeCheck(std::string_view root_name);
  // The event's fault, with prescan_xml's text; EndOfInput checks the document as a whole.
  std::expected<void, std::string> take(const XmlEvent& event) {
    // Inside the root only the nesting limit, a DTD and the end of input can fail.
    if (depth_ > 0) {
      switch (event.kind) {
        case XmlEventKind::EndTag:
          --depth_;
          return {};
        case XmlEventKind::StartTag:
          if (depth_ == kMaxOpenElements) break;
          ++depth_;
          return {};
        case XmlEventKind::Doctype:
        case XmlEventKind::EndOfInput:
          break;
        default:
          return {};
      }
    }
    return take_rare(event);
  }

 private:
  static constexpr std::size_t kMaxOpenElements = 32;
  std::expected<void, std::string> take_rare(const XmlEvent& event);

  std::string_view root_name_;
  std::size_t depth_ = 0;
  std::size_t roots_ = 0;
};

// One child of the element being read.
struct XmlChild {
  enum class Kind { Element, Text, End };
  Kind kind = Kind::End;
  std::string_view name{};  // Element: the local name
  const std::vector<XmlAttribute>* attributes = nullptr;  // Element; valid until the next read
  bool empty = false;     // Element written as <name/>
  std::string_view text{};  // Text: adjacent character data, references and CDATA joined; valid until the next read
};

// A list field of a record: the run of child elements that share its name. Another element
// ends the run; a second run under the same parent is a repeated field.
struct ElementRun {
  std::string_view name;
  bool seen = false;
  bool open = false;
};

// Reads the records of a document that passed prescan_xml. Texts it gives out borrow from
// the document or from the reader, so both must outlive the records.
class XmlRecordReader {
 public:
  explicit XmlRecordReader(std::string_view document);
  XmlRecordReader(const XmlRecordReader&) = delete;
  XmlRecordReader& operator=(const XmlRecordReader&) = delete;

  // Applies prescan_xml's shape rules to every event read from now on, so that a single
  // pass both reads and checks. A fault they find is reported as the read's failure; which
  // fault the two-pass order puts first is for the caller to settle (see prescan_xml).
  void check_shape(std::string_view root_name);
  // Reads the rest of the document to its end, for the tokenizer's and the shape's faults.
  std::expected<void, std::string> finish();

  // The root element, after anything before it.
  std::expected<XmlChild, std::string> read_root();
  // The next child of the element being read: an element, joined text, or the element's end.
  std::expected<XmlChild, std::string> next_child();
  // Consumes an element with everything it holds.
  std::expected<void, std::string> skip(const XmlChild& element);
  // The text content of a field element, trimmed of space, tab, CR and LF; markup inside it
  // is refused. With `keep` false the text is valid only until the next read.
  std::expected<std::string_view, std::string> read_field_text(const XmlChild& element, bool keep = true);
  // The next child element or the element's end, passing over character data.
  std::expected<XmlChild, std::string> next_element();
  // One "file" record; fields given as anything but child elements are ignored.
  std::expected<RawFile, std::string> read_raw_file(const XmlChild& element, bool keep = true);
  // Copies a text that is valid only until the next read into storage the reader keeps.
  std::string_view keep(std::string_view text);

 private:
  std::expected<XmlEvent, std::string> pull();
  std::string_view store(std::string_view text);

  std::string_view doc_;
  XmlTokenizer tokenizer_;
  std::optional<XmlShapeCheck> shape_;
  XmlEvent pending_{};
  bool has_pending_ = false;
  std::string scratch_;
  // Decoded texts, in blocks that never move; at most the document's size in all.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_free_ = nullptr;
  std::size_t block_left_ = 0;
};

// Starts or continues the run `run` for a child element of its name and ends every other
// run of the same parent; a run that starts again gives "duplicate field `{name}`".
std::expected<void, std::string> enter_run(std::initializer_list<ElementRun*> runs, std::string_view child_name);

// Space, tab, CR and LF trimmed from both ends.
std::string_view trim_xml_blanks(std::string_view text);

// "invalid type: string \"{text}\", expected struct {type}" for text found among records.
std::string invalid_text_error(std::string_view trimmed_text, std::string_view struct_name);

// "duplicate field `{name}`".
std::string duplicate_field_error(std::string_view name);

}  // namespace mirval
