/*
 * Runs XmlTokenizer over short and very long documents and compares what it reports with expected
 * text. Most checks go through events_of, which calls next() until the end or an error and
 * flattens the events into one string, so that one table row states a document's whole outcome,
 * including the byte position of a fault. The later tests call the tokenizer directly, to cover
 * the one-step read of plain content, further calls after an error or the end, and a tag with
 * 50,000 attributes.
 */
#include "core/client_files/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/unicode.h"

namespace mirval {
namespace {

// The events of a document in a compact form ("S:name[a=v]", "E:name", "M:name", "T:text",
// "R:text", "C:text", "!:comment", "?:target", "X", "D", "$"), or "error" with the text.
std::string events_of(std::string_view document) {
  XmlTokenizer tokenizer(document);
  std::string out;
  while (true) {
    auto event = tokenizer.next();
    // The events before the fault stay in front of the message, so a row shows both how far the
    // reading got and what stopped it: "<a></b>" gives "S:a " and then the error, with no "$".
    if (!event) return out + "error " + event.error();
    switch (event->kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag:
        out += event->kind == XmlEventKind::StartTag ? "S:" : "M:";
        out += event->name;
        // Both tag kinds must carry an attribute list, even an empty one: "<a/>" passes through
        // this loop and gives just "M:a".
        for (const XmlAttribute& a : *event->attributes) {
          // Attribute values arrive undecoded, so "&lt;&#65;&#x42;" has to be turned into "<AB"
          // here. In text, each reference is an event of its own whose text is already decoded.
          out.append("[").append(a.name).append("=").append(decode_xml_text(a.raw_value)).append("]");
        }
        break;
      case XmlEventKind::EndTag: out += "E:" + std::string(event->name); break;
      case XmlEventKind::Text: out += "T:" + std::string(event->text); break;
      case XmlEventKind::Reference: out += "R:" + std::string(event->text); break;
      case XmlEventKind::CData: out += "C:" + std::string(event->text); break;
      case XmlEventKind::Comment: out += "!:" + std::string(event->text); break;
      case XmlEventKind::Pi: out += "?:" + std::string(event->name); break;
      case XmlEventKind::XmlDeclaration: out += "X"; break;
      case XmlEventKind::Doctype: out += "D"; break;
      case XmlEventKind::EndOfInput: return out + "$";
    }
    // The separator follows every event except the end, which is why the comment " c " before a
    // processing instruction shows up as "!: c  ?:pi" with two spaces.
    out += " ";
  }
}

TEST(XmlTokenizer, ReportsMarkupAsWritten) {
  // Positions count bytes from the document's start and mostly name the start of the faulty
  // construct: in "<a x=\"1\" x=\"2\"/>" byte 9 is the second x. For the unfinished "<a" it is the
  // end of the input. In "<a></\xFF>" the mismatched end tag at byte 3 is reported rather than the
  // bad byte at 5, and the message shows "?" in its place.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<?xml version=\"1.0\"?><a x='1' p:y=\"&lt;&#65;&#x42;\">t</a>", "X S:a[x=1][p:y=<AB] T:t E:a $"},
      {"<a/><a></a>", "M:a S:a E:a $"},
      {"<a >x&amp;y&quot;&apos;&gt;</a >", "S:a T:x R:& T:y R:\" R:' R:> E:a $"},
      {"<a><![CDATA[<b>&amp;]]><!-- c --><?pi data?></a>", "S:a C:<b>&amp; !: c  ?:pi E:a $"},
      {"\xEF\xBB\xBF<a/>", "M:a $"},
      {"<a>\xD0\x9F\xF0\x9F\x98\x80</a>", "S:a T:\xD0\x9F\xF0\x9F\x98\x80 E:a $"},
      {"<a>&#x10FFFF;</a>", "S:a R:\xF4\x8F\xBF\xBF E:a $"},
      {"", "$"},
      {"<a><b>", "S:a S:b $"},  // unclosed elements are for the reader above to judge
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", "D error XML syntax error at byte 0: document type declarations are not supported"},
      {"</a>", "error XML syntax error at byte 0: end tag </a> without an open element"},
      {"<a></b>", "S:a error XML syntax error at byte 3: end tag </b> does not close <a>"},
      {"<a>&foo;</a>", "S:a error XML syntax error at byte 3: unknown or invalid reference &foo;"},
      {"<a>&#0;</a>", "S:a error XML syntax error at byte 3: unknown or invalid reference &#0;"},
      {"<a>&#xD800;</a>", "S:a error XML syntax error at byte 3: unknown or invalid reference &#xD800;"},
      {"<a>&#x110000;</a>", "S:a error XML syntax error at byte 3: unknown or invalid reference &#x110000;"},
      {"<a>& b</a>", "S:a error XML syntax error at byte 3: unterminated reference"},
      {"<a>&amp</a>", "S:a error XML syntax error at byte 3: unterminated reference"},
      {"<a x=\"&bad;\"/>", "error XML syntax error at byte 6: unknown or invalid reference in an attribute value"},
      {"<a x=\"1\" x=\"2\"/>", "error XML syntax error at byte 9: attribute x repeated"},
      {"<a x=\"1\"y=\"2\"/>", "error XML syntax error at byte 8: attributes must be separated by white space"},
      {"<a x=1/>", "error XML syntax error at byte 5: attribute value not quoted"},
      {"<a x=\"<\"/>", "error XML syntax error at byte 6: \"<\" in an attribute value"},
      {"<a", "error XML syntax error at byte 2: unterminated tag"},
      {"<a><!-- x", "S:a error XML syntax error at byte 3: unterminated comment"},
      {"<a><![CDATA[x", "S:a error XML syntax error at byte 3: unterminated CDATA section"},
      {"<!ELEMENT a>", "error XML syntax error at byte 0: unknown markup declaration"},
      {"<a>\xC0\xAF</a>", "S:a error XML syntax error at byte 3: invalid UTF-8"},
      {"<a>\xED\xA0\x80</a>", "S:a error XML syntax error at byte 3: invalid UTF-8"},
      {"<a>\xF4\x90\x80\x80</a>", "S:a error XML syntax error at byte 3: invalid UTF-8"},
      {"<a\xFF/>", "error XML syntax error at byte 2: invalid UTF-8"},
      {"<a></\xFF>", "S:a error XML syntax error at byte 3: end tag </?> does not close <a>"},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(events_of(document), expected) << document;
}

// The document is checked for UTF-8 in steps as it is read: a sequence across a step's end
// is whole, and a fault is reported where a check of the whole document finds it.
TEST(XmlTokenizer, Utf8CheckedInStepsFindsTheDocumentsFirstFault) {
  // All lengths below are measured from this boundary, so sequences are split across two checks
  // only while it equals the tokenizer's own step.
  constexpr std::size_t kStep = 64 * 1024;
  const std::string_view sequences[] = {"\xD0\x96", "\xE2\x84\xAA", "\xF0\x9F\x98\x80"};
  // A stray continuation byte, sequences cut off after one, two and three bytes, a run of
  // continuation bytes, and a whole character with one continuation byte too many, where the fault
  // lies four bytes in.
  const std::string_view faults[] = {"\x80", "\xD0", "\xE2\x84", "\xF0\x9F\x98", "\x80\x80\x80\x80\x80",
                                     "\xF0\x9F\x98\x80\x80"};
  // The three-byte prefix plus the filler put the sequence at kStep - shift. With shift 1 it
  // starts at byte 65,535, so its first byte ends one step and the rest opens the next; shift 0
  // starts it exactly on the boundary.
  for (std::size_t shift = 0; shift < 5; ++shift) {
    for (std::string_view sequence : sequences) {
      // A sequence that starts 1 to 4 bytes before the step's end, in text and in a name.
      const std::string filler(kStep - 3 - shift, 'x');
      EXPECT_TRUE(events_of(std::string("<a>").append(filler).append(sequence).append("</a>")).ends_with(" E:a $"))
          << shift;
      // "<ax" is as long as "<a>", so the same offsets now fall inside a tag name.
      EXPECT_TRUE(events_of(std::string("<ax").append(filler).append(sequence).append("/>")).ends_with(" $")) << shift;
    }
    for (std::string_view fault : faults) {
      const std::string document =
          std::string("<a>").append(kStep - 3 - shift, 'x').append(fault).append("y</a>");
      // No "T:" comes before the error although nearly 64 KiB of valid text do: a text run is
      // reported only once it has been checked.
      EXPECT_EQ(events_of(document),
                "S:a error XML syntax error at byte " + std::to_string(first_invalid_utf8(document)) + ": invalid UTF-8")
          << shift << " " << fault.size();
    }
  }
}

// The one-step read of an element's plain text gives what the events would, or nothing and
// leaves the events to tell.
TEST(XmlTokenizer, PlainContentReadsLikeTheEvents) {
  // Left of "|" stands the result of the one-step read, right of it what next() gives afterwards.
  // A successful read takes the end tag too, so "<a>x y</a><b/>" goes on with "M:b"; a refused one
  // consumes nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<a>x y</a><b/>", "x y|M:b $"},
      {"<p:a></p:a>", "|$"},
      {"<a>x&amp;</a>", "none|T:x R:& E:a $"},
      {"<a>x</a >", "none|T:x E:a $"},
      {"<a>x</ab>", "none|T:x error XML syntax error at byte 4: end tag </ab> does not close <a>"},
      {"<a>x<b/></a>", "none|T:x M:b E:a $"},
      {"<a>\xFF</a>", "none|error XML syntax error at byte 3: invalid UTF-8"},
      {"<a>x</a>\xFF", "x|error XML syntax error at byte 8: invalid UTF-8"},
      {"<a>x", "none|T:x $"},
  };
  for (const auto& [document, expected] : cases) {
    XmlTokenizer tokenizer(document);
    // The one-step read applies to the element just opened, so its start tag has to be taken
    // first.
    ASSERT_EQ(tokenizer.next()->kind, XmlEventKind::StartTag);
    const auto plain = tokenizer.read_plain_content();
    if (plain) {
      EXPECT_EQ(tokenizer.depth(), 0u) << document;
    }
    std::string seen = plain ? std::string(*plain) : "none";
    seen += "|";
    while (true) {  // what follows, as events_of writes it
      auto event = tokenizer.next();
      if (!event) {
        seen += "error " + event.error();
        break;
      }
      if (event->kind == XmlEventKind::EndOfInput) {
        seen += "$";
        break;
      }
      // Whatever is not text, a reference or an end tag is written as "M:", which holds because no
      // row has a further start tag, comment or CDATA section.
      seen += event->kind == XmlEventKind::Text       ? "T:" + std::string(event->text) + " "
              : event->kind == XmlEventKind::Reference ? "R:" + std::string(event->text) + " "
              : event->kind == XmlEventKind::EndTag    ? "E:" + std::string(event->name) + " "
                                                       : "M:" + std::string(event->name) + " ";
    }
    EXPECT_EQ(seen, expected) << document;
  }
}

TEST(XmlTokenizer, ErrorsAndEndOfInputAreSticky) {
  XmlTokenizer broken("<a></b>");
  ASSERT_TRUE(broken.next());
  const auto first = broken.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(broken.next().error(), first.error());

  XmlTokenizer done("<a/>");
  ASSERT_TRUE(done.next());
  EXPECT_EQ(done.next()->kind, XmlEventKind::EndOfInput);
  EXPECT_EQ(done.next()->kind, XmlEventKind::EndOfInput);
}

TEST(XmlTokenizer, ManyAttributesStayLinearAndRepeatsAreFound) {
  std::string tag = "<a";
  for (int i = 0; i < 50'000; ++i) tag += " n" + std::to_string(i) + "=\"v\"";
  // The joined string and the tokenizer are temporaries that live until the end of this statement,
  // so the attributes have to be counted within it.
  EXPECT_EQ(XmlTokenizer(tag + "/>").next()->attributes->size(), 50'000u);
  // The repeated name is the last of the 50,000, so finding it takes a comparison with the whole
  // list. Comparing every pair would take about 1.25 billion steps.
  EXPECT_FALSE(XmlTokenizer(tag + " n49999=\"w\"/>").next());
}

}  // namespace
}  // namespace mirval
