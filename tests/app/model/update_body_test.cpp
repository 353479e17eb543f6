// Article bodies from Markdown to blocks: the constructs, the link rules, the line split,
// wiki names, UTF-16 positions and the card's header and local date.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <time.h>
#include <stop_token>

#include "app/model/body_worker.h"
#include "app/model/update_body.h"
#include "core/common/unicode.h"
#include "support/hostile_markdown.h"
#include "support/small_stack.h"

namespace mirval::app::test {
namespace {

using launch::Language;

// "[marker] text" then each span "{start-end c w}" and link "<start-end target>".
std::string describe(const UpdateBlock& block) {
  std::string text = fmt::format("{}{}{}", block.heading ? "H " : "", block.marker ? *block.marker + " " : "", block.text);
  for (const UpdateSpan& span : block.spans) {
    text += fmt::format(" {{{}-{}{}{}}}", span.start, span.end, span.color ? " c" : "", span.weight ? " w" : "");
  }
  for (const UpdateLink& link : block.links) text += fmt::format(" <{}-{} {}>", link.start, link.end, link.target);
  return text;
}

std::vector<std::string> describe(const UpdateBody& body) {
  std::vector<std::string> lines;
  if (body.title) lines.push_back("title: " + *body.title);
  for (const UpdateBlock& block : body.blocks) lines.push_back(describe(block));
  return lines;
}

TEST(UpdateBody, MarkdownConstructs) {
  struct Case {
    const char* name;
    std::optional<std::string_view> title;
    std::string_view body;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a paragraph of three lines is three bullets", {}, "one\ntwo  \nthree", {"• one", "• two", "• three"}},
      {"a blank line among them is skipped", {}, "one\\\n\\\ntwo", {"• one", "• two"}},
      {"the same lines in a list item stay one block", {}, "- one\n  two\n  three", {"• one\ntwo\nthree"}},
      {"a leading heading is the title", {}, "# Patch notes\n\nText", {"title: Patch notes", "Text"}},
      {"with an entry title the heading stays", "Given", "## Patch notes\n\nText",
       {"title: Given", "H Patch notes", "Text"}},
      {"a heading with a link is no title", {}, "# See [notes](https://a.example/n)",
       {"H See notes {4-9 c} <4-9 https://a.example/n>"}},
      {"an ordered list from 3", {}, "3. a\n4. b", {"3. a", "4. b"}},
      {"an unordered list", {}, "- a\n- b", {"• a", "• b"}},
      {"a marker only before an item's first paragraph", {}, "- p1\n\n  p2\n- q", {"• p1", "p2", "• q"}},
      {"a nested list's marker replaces nothing above it", {}, "1. a\n   - b", {"1. a", "• b"}},
      {"a labelled link", {}, "Read [the notes](https://a.example/n) now",
       {"Read the notes now {5-14 c} <5-14 https://a.example/n>"}},
      {"an autolink in angle brackets shows its host", {}, "<https://A.Example:8443/n>",
       {"a.example {0-9 c} <0-9 https://A.Example:8443/n>"}},
      {"a bare address shows its host", {}, "at https://a.example/n.", {"at a.example. {3-12 c} <3-12 https://a.example/n>"}},
      {"a bare address without scheme shows as written", {}, "www.a.example",
       {"www.a.example {0-13 c} <0-13 http://www.a.example>"}},
      {"a wiki item link", {}, "https://mirval.example/wiki/items/blessed-scroll-of-the-ancients-1234",
       {"Blessed Scroll of the Ancients {0-30 c} <0-30 https://mirval.example/wiki/items/blessed-scroll-of-the-ancients-1234>"}},
      {"a wiki link of another kind shows the host", {}, "https://mirval.example/wiki/quests/scroll-12",
       {"mirval.example {0-14 c} <0-14 https://mirval.example/wiki/quests/scroll-12>"}},
      {"a wiki link without a number shows the host", {}, "https://mirval.example/wiki/npcs/scroll",
       {"mirval.example {0-14 c} <0-14 https://mirval.example/wiki/npcs/scroll>"}},
      {"a wiki link with a letter in the number shows the host", {}, "https://mirval.example/wiki/skills/a-1b2",
       {"mirval.example {0-14 c} <0-14 https://mirval.example/wiki/skills/a-1b2>"}},
      {"a user name makes a link plain", {}, "[site](https://user@a.example/)", {"site"}},
      {"a password inside strong: plain and semibold", {}, "**[site](https://u:pw@a.example/)**", {"site {0-4 w}"}},
      {"a refused scheme", {}, "[run](javascript:alert(1))", {"run"}},
      {"a strong link keeps colour and weight", {}, "**[a](https://a.example/)**",
       {"a {0-1 c w} <0-1 https://a.example/>"}},
      {"inline styles and raw HTML", {}, "**bold** *em* `code` <b>html</b> <a href=\"https://x.example\">x</a>",
       {"bold em code <b>html</b> <a href=\"https://x.example\">x</a> {0-4 w}"}},
      {"an image shows its alternative text, a thematic break nothing", {}, "![the map](https://a.example/m.png)\n\n---",
       {"the map"}},
      {"a reference link is its label, not clickable", {}, "See [notes][r] and [r].\n\n[r]: https://a.example/",
       {"See notes and r."}},
      {"an image reference shows nothing", {}, "![map][r]\n\n[r]: https://a.example/m.png", {}},
      {"a code block loses its final line feed", {}, "```\nlet a;\nlet b;\n```", {"let a;\nlet b;"}},
      {"an HTML block is shown as written", {}, "<div>\n<img src=x>\n</div>", {"<div>\n<img src=x>\n</div>"}},
      {"a block quote is its paragraphs", {}, "> quoted", {"quoted"}},
      {"switched-off extensions are text", {}, "~~no~~ | a |\n- [ ] task", {"~~no~~ | a |", "• [ ] task"}},
      {"a split carries spans into the lines", {}, "**one**\nand [two](https://a.example/)",
       {"• one {0-3 w}", "• and two {4-7 c} <4-7 https://a.example/>"}},
      {"a span over three lines is cut into each", {}, "**one\ntwo\nthree** [x](https://a.example/)",
       {"• one {0-3 w}", "• two {0-3 w}", "• three x {0-5 w} {6-7 c} <6-7 https://a.example/>"}},
      {"an empty body", {}, "", {}},
      {"a hard break inside strong emphasis is semibold too", {}, "- **a\\\nb**", {"• a\nb {0-1 w} {1-2 w} {2-3 w}"}},
      {"an image inside strong emphasis: its text semibold", {}, "**![the map](https://a.example/m.png)**",
       {"the map {0-7 w}"}},
      {"a link without a label gives nothing", {}, "[](https://a.example/)", {}},
      {"a link whose label is only an image gives nothing", {}, "a [![i](https://a.example/i.png)](https://a.example/)",
       {"a "}},
      {"inline code as a label", {}, "[`run`](https://a.example/)", {"run {0-3 c} <0-3 https://a.example/>"}},
      {"a reference after an entity and an escape", {}, "a &amp; \\* [notes][r]\n\n[r]: https://a.example/",
       {"a & * notes"}},
      {"an inline link after an entity and an escape", {}, "a &amp; \\* [notes](https://a.example/)",
       {"a & * notes {6-11 c} <6-11 https://a.example/>"}},
      {"a reference on a list item's second line", {}, "- one\n  two [notes][r]\n\n[r]: https://a.example/",
       {"• one\ntwo notes"}},
      {"a reference in a quote after Cyrillic text", {}, "> Привет [notes][]\n\n[notes]: https://a.example/",
       {"Привет notes"}},
      {"a collapsed reference image shows nothing", {}, "x ![map][]\n\n[map]: https://a.example/m.png", {"x "}},
      {"a reference after a tab in a list item", {}, "-\ta\t[notes][r]\n\n[r]: https://a.example/", {"• a\tnotes"}},
      {"a reference on a line after a carriage return", {}, "x\r[notes][r]\r\r[r]: https://a.example/",
       {"• x", "• notes"}},
      {"a reference on a line after CR LF", {}, "x\r\n[notes][r]\r\n\r\n[r]: https://a.example/",
       {"• x", "• notes"}},
      {"a link on a line after a carriage return stays a link", {}, "x\r[notes](https://a.example/)",
       {"• x", "• notes {0-5 c} <0-5 https://a.example/>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(render_update_body(c.title, c.body)), c.expected) << c.name;
  }
}

// Hostile nesting, a mebibyte of it, on a thread with a Windows thread's usual stack: the body
// is shown as plain text, whole, past the nesting the walk takes; within it Markdown stays.
TEST(UpdateBody, DeepNestingIsPlainTextOnASmallStack) {
  constexpr std::size_t kMiB = 1 << 20;
  auto repeat = [](std::string_view piece, std::size_t bytes, std::string_view tail = {}) {
    std::string text;
    text.reserve(bytes + tail.size());
    while (text.size() + piece.size() <= bytes) text += piece;
    return text += tail;
  };
  std::string indented;  // a list nested by indentation, each level two blanks deeper
  for (std::size_t level = 0; indented.size() < kMiB; ++level) indented += std::string(2 * level, ' ') + "- x\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case deep[] = {
      {"quotes", repeat(">", kMiB)},
      {"quotes with text", repeat("> ", kMiB, "x")},
      {"lists on one line", repeat("- ", kMiB, "x")},
      {"ordered lists on one line", repeat("1. ", kMiB, "x")},
      {"lists by indentation", indented},
      {"emphasis runs", repeat("*", kMiB / 2, "x") + repeat("*", kMiB / 2)},
      {"emphasis words", repeat("*a ", kMiB / 2, "x") + repeat(" b*", kMiB / 2)},
      {"strong in a link", "[" + repeat("**", kMiB / 2, "x") + repeat("**", kMiB / 2) + "](https://a.example/)"},
  };
  mirval::test::run_on_small_stack([&] {
    for (const Case& c : deep) {
      const UpdateBody body = render_update_body(std::nullopt, c.body);
      ASSERT_EQ(body.blocks.size(), 1u) << c.name;
      EXPECT_EQ(body.blocks[0].text, c.body) << c.name;
      EXPECT_TRUE(body.blocks[0].spans.empty() && body.blocks[0].links.empty() && !body.blocks[0].marker) << c.name;
    }
    // Nesting the walk takes is still Markdown.
    const UpdateBody quoted = render_update_body(std::nullopt, repeat(">", 40, " **x**"));
    EXPECT_EQ(describe(quoted), (std::vector<std::string>{"x {0-1 w}"}));
    const UpdateBody listed = render_update_body(std::nullopt, repeat("- ", 40, "x"));
    EXPECT_EQ(describe(listed), (std::vector<std::string>{"• x"}));
  });
}

// A body of 30,000 short lines, each with two bold words, is one paragraph: its split stays
// linear in the lines and the ranges, and every line keeps exactly its own.
TEST(UpdateBody, AParagraphOfThirtyThousandStyledLinesIsCutLineByLine) {
  constexpr int kLines = 30000;
  std::string text;
  for (int n = 0; n < kLines; ++n) text += fmt::format("**Fixed** {} **shop**\n", n);
  ASSERT_LE(text.size(), std::size_t{1} << 20);
  const UpdateBody body = render_update_body(std::nullopt, text);
  ASSERT_EQ(body.blocks.size(), static_cast<std::size_t>(kLines));
  for (int n = 0; n < kLines; ++n) {
    const std::size_t at = 7 + fmt::formatted_size("{}", n);
    ASSERT_EQ(describe(body.blocks[static_cast<std::size_t>(n)]),
              fmt::format("• Fixed {} shop {{0-5 w}} {{{}-{} w}}", n, at, at + 4));
  }
}

TEST(UpdateBody, CyrillicRangesCountBytesAndMapToUtf16) {
  const UpdateBody body = render_update_body(std::nullopt, "Новое: [патч](https://a.example/p) 🎉 **ок**");
  ASSERT_EQ(body.blocks.size(), 1u);
  const UpdateBlock& block = body.blocks[0];
  ASSERT_EQ(block.links.size(), 1u);
  EXPECT_EQ(block.text.substr(block.links[0].start, block.links[0].end - block.links[0].start), "патч");
  EXPECT_EQ(utf16_range(block.text, block.links[0].start, block.links[0].end), std::make_pair(7uz, 11uz));
  const UpdateSpan& strong = block.spans.back();
  EXPECT_EQ(utf16_range(block.text, strong.start, strong.end), std::make_pair(15uz, 17uz)) << "the emoji is two units";
}

TEST(UpdateBody, WikiNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"blessed-scroll-of-the-ancients", "Blessed Scroll of the Ancients"},
      {"the-lord-and-the-ring", "The Lord and the Ring"},
      {"sword--of--fire", "Sword of Fire"},
      {"-of-", "Of"},
      {"x2-mk3", "X2 Mk3"},
      {"", ""},
  };
  for (auto [name, title] : cases) EXPECT_EQ(wiki_link_title(name), title) << name;
}

TEST(UpdateBody, CardHeaderAndLocalDate) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  feed::Entry entry;
  entry.title = "  Patch  ";
  entry.version = "   ";
  entry.content_locale = feed::ContentLocale::Ru;
  entry.published_at = *read_rfc3339("2025-03-04T22:30:00Z");
  FeedCardHeader russian = feed_card_header(entry, Language::Russian);
  EXPECT_EQ(russian.title, "Patch");
  EXPECT_EQ(russian.version, std::nullopt);
  EXPECT_FALSE(russian.fallback);
  EXPECT_EQ(russian.date, "05.03.2025");
  entry.version = " 1.2.3 ";
  FeedCardHeader english = feed_card_header(entry, Language::English);
  EXPECT_EQ(english.version, "1.2.3");
  EXPECT_TRUE(english.fallback);
  EXPECT_EQ(english.date, "05 Mar 2025");
  entry.content_locale = feed::ContentLocale::En;
  EXPECT_FALSE(feed_card_header(entry, Language::English).fallback);
  entry.is_fallback = true;
  EXPECT_TRUE(feed_card_header(entry, Language::English).fallback);
  if (zone != nullptr) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// The feed service's thread renders each page's bodies as the card would (the trimmed title
// given, else a leading heading); a page that comes again, alone or after a following
// page, takes the renderings it had, and only the last two pages are remembered.
TEST(UpdateBody, PreparedPagesRenderEachBodyOnce) {
  auto entry = [](std::uint64_t id, std::optional<std::string> title, std::string body) {
    feed::Entry made;
    made.id = id;
    made.title = std::move(title);
    made.body = std::move(body);
    return made;
  };
  const std::vector<feed::Entry> first_page = {entry(1, "  Patch  ", "# Head\n\n**Fixed** [it](https://a.example/x)"),
                                               entry(2, "   ", "# Heading\n\ntext"), entry(3, std::nullopt, "")};
  const std::vector<feed::Entry> next_page = {entry(4, std::nullopt, "more")};
  auto fetched = [](const std::vector<feed::Entry>& page) {
    std::vector<feed::Entry> copy = page;
    for (feed::Entry& e : copy) e.rendering.reset();
    return copy;
  };

  UpdateBodyPreparer preparer(std::make_shared<BodyWorker>(BodyWorkerOptions{.program = MIRVAL_BODY_WORKER_PATH}));
  std::vector<feed::Entry> shown = fetched(first_page);
  preparer.prepare(shown);
  const std::vector<std::vector<std::string>> expected = {
      {"title: Patch", "H Head", "Fixed it {0-5 w} {6-8 c} <6-8 https://a.example/x>"},
      {"title: Heading", "text"},
      {}};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    ASSERT_TRUE(shown[i].rendering) << i;
    EXPECT_EQ(describe(shown[i].rendering->body), expected[i]) << i;
    EXPECT_EQ(shown[i], first_page[i]) << "a rendering is no part of the entry's equality";
  }

  std::vector<feed::Entry> next = fetched(next_page);
  preparer.prepare(next);
  std::vector<feed::Entry> polled = fetched(first_page);
  polled[1].body = "changed";
  preparer.prepare(polled);
  EXPECT_EQ(polled[0].rendering, shown[0].rendering) << "the same article is not parsed again";
  EXPECT_NE(polled[1].rendering, shown[1].rendering);
  EXPECT_EQ(describe(polled[1].rendering->body), std::vector<std::string>{"changed"});
  EXPECT_EQ(polled[2].rendering, shown[2].rendering);

  for (int i = 0; i < 2; ++i) {
    std::vector<feed::Entry> other = fetched(next_page);
    preparer.prepare(other);
  }
  std::vector<feed::Entry> later = fetched(first_page);
  preparer.prepare(later);
  EXPECT_NE(later[0].rendering, shown[0].rendering) << "only the last two pages are remembered";
  EXPECT_EQ(describe(later[0].rendering->body), expected[0]);
}

// What the parser leaves to the reader: character references, NUL characters, e-mail
// addresses, destinations with escapes, and bare "www." addresses in a body whose runs
// without blanks would make that rule cost more than linear time.
TEST(UpdateBody, ReferencesAddressesAndEscapes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  std::string long_run = "www.a.example and ";
  while (long_run.size() < 256 * 1024) long_run += "www.a_";
  const Case cases[] = {
      {"named, decimal and hexadecimal references", "&copy; &#35; &#x1F600; &nbsp;|", {"© # 😀 \u00a0|"}},
      {"an unknown name and a number outside Unicode", "&nosuchname; &#x110000; &#0;", {"&nosuchname; \uFFFD \uFFFD"}},
      {"a NUL character", std::string("a\0b", 3), {"a\uFFFDb"}},
      {"references stay as written in code", "`&copy;`\n\n    &amp;", {"&copy;", "&amp;"}},
      {"a reference in a destination", "[x](https://a.example/?a=1&amp;b=2)",
       {"x {0-1 c} <0-1 https://a.example/?a=1&b=2>"}},
      {"an escape in a destination", "[x](https://a.example/\\_y)", {"x {0-1 c} <0-1 https://a.example/_y>"}},
      {"a reference whose destination has an escape", "[x][r]\n\n[r]: https://a.example/\\_y", {"x"}},
      {"an e-mail address", "mail a@b.example now", {"mail a@b.example now"}},
      {"a shortcut reference followed by parentheses", "[r](not a destination)\n\n[r]: https://a.example/",
       {"r(not a destination)"}},
      {"a strong reference keeps its weight", "**[notes][r]**\n\n[r]: https://a.example/", {"notes {0-5 w}"}},
      {"an inline link after a reference", "[a][r] [b](https://b.example/)\n\n[r]: https://a.example/",
       {"a b {2-3 c} <2-3 https://b.example/>"}},
      {"an autolink inside a code span stays code", "`https://a.example/`", {"https://a.example/"}},
      {"an inline code span over two lines", "`a\nb`", {"a b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(render_update_body(std::nullopt, c.body)), c.expected) << c.name;
  }
  // A run of a quarter mebibyte holding thousands of "www." loses that rule in its body only.
  const UpdateBody hostile = render_update_body(std::nullopt, long_run);
  ASSERT_EQ(hostile.blocks.size(), 1u);
  EXPECT_EQ(hostile.blocks[0].text, long_run);
  EXPECT_TRUE(hostile.blocks[0].links.empty());
  EXPECT_EQ(describe(render_update_body(std::nullopt, "see www.a.example and " + std::string(8192, 'x'))),
            (std::vector<std::string>{"see www.a.example and " + std::string(8192, 'x') +
                                      " {4-17 c} <4-17 http://www.a.example>"}));
}

// A soft line end inside a link's label or an image's text is part of the text, as it is in
// the paragraph around it (a hard break gives nothing there); bare addresses read on through
// character references and escapes; a reference stays its label however its definition's
// destination is written and wherever it stands.
TEST(UpdateBody, LineEndsInLabelsWholeBareAddressesAndReferences) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a link over two lines of a paragraph", "Read [the\nnotes](https://a.example/n) now",
       {"• Read the {5-8 c} <5-8 https://a.example/n>", "• notes now {0-5 c} <0-5 https://a.example/n>"}},
      {"a Cyrillic label over two lines", "[подробности\nв вики](https://a.example/w)",
       {"• подробности {0-22 c} <0-22 https://a.example/w>", "• в вики {0-11 c} <0-11 https://a.example/w>"}},
      {"a link over two lines of a list item", "- Read [the\nnotes](https://a.example/n) now",
       {"• Read the\nnotes now {5-14 c} <5-14 https://a.example/n>"}},
      {"a strong label over two lines", "- **[a\nb](https://a.example/)**", {"• a\nb {0-3 c w} <0-3 https://a.example/>"}},
      {"an image's text over two lines", "![the\nmap](https://a.example/m.png)", {"• the", "• map"}},
      {"an image's text over two lines of a list item", "- ![the\nmap](https://a.example/m.png)", {"• the\nmap"}},
      {"a hard break in a label gives nothing", "- [a\\\nb](https://a.example/)", {"• ab {0-2 c} <0-2 https://a.example/>"}},
      {"a reference over two lines", "[the\nnotes][r]\n\n[r]: https://a.example/", {"• the", "• notes"}},
      {"a bare address with a reference", "https://a.example/?a=1&amp;b=2",
       {"a.example {0-9 c} <0-9 https://a.example/?a=1&b=2>"}},
      {"a bare address with an escape", "see https://a.example/n\\_x.",
       {"see a.example. {4-13 c} <4-13 https://a.example/n_x>"}},
      {"a bare address with both, in parentheses", "(https://a.example/a&amp;b\\_c)",
       {"(a.example) {1-10 c} <1-10 https://a.example/a&b_c>"}},
      {"a bare address ending in a reference", "https://a.example/a&amp; x", {"a.example& x {0-9 c} <0-9 https://a.example/a>"}},
      {"a bare address with a reference, strong", "**https://a.example/?a&amp;b**",
       {"a.example {0-9 c w} <0-9 https://a.example/?a&b>"}},
      {"a bare address before a code span", "https://a.example/a&amp;b`c`", {"a.examplec {0-9 c} <0-9 https://a.example/a&b>"}},
      {"a bare www address with a reference", "www.a.example/?x&amp;y z",
       {"www.a.example/?x&y z {0-18 c} <0-18 http://www.a.example/?x&y>"}},
      {"an autolink with a reference", "<https://a.example/?a&amp;b>", {"a.example {0-9 c} <0-9 https://a.example/?a&b>"}},
      {"a shortcut reference to an escaped destination before parentheses",
       "[r](not a destination)\n\n[r]: https://a.example/&amp;x", {"r(not a destination)"}},
      {"a body ending in a shortcut reference", "[r]: https://a.example/&amp;x\n\nsee [r]", {"see r"}},
      {"a body ending in a collapsed reference", "[r]: https://a.example/\\_x\n\nsee [r][]", {"see r"}},
      {"a full reference holding an image", "[a ![b](https://a.example/i.png)][r]\n\n[r]: https://a.example/&amp;x",
       {"a b"}},
      {"an inline link to an escaped destination", "[r](https://a.example/&amp;x \"title\")",
       {"r {0-1 c} <0-1 https://a.example/&x>"}},
      {"an inline link in angle brackets", "[r](<https://a.example/\\_x>)", {"r {0-1 c} <0-1 https://a.example/_x>"}},
      {"an inline link holding an image", "[a ![b](https://a.example/i.png)](https://a.example/&amp;x)",
       {"a  {0-2 c} <0-2 https://a.example/&x>"}},
      // The parser's own reading where CommonMark has two blocks, and a heading.
      {"a comment line and a block after it are one HTML block", "<!-- a -->\n<div>\nb\n</div>",
       {"<!-- a -->\n<div>\nb\n</div>"}},
      {"a setext underline ending in a tab makes a paragraph", "Title\n===\t", {"• Title", "• ==="}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(render_update_body(std::nullopt, c.body)), c.expected) << c.name;
  }
}

// What the walk adds to the parser's work stays linear: an address reading on into a long
// run of trailing punctuation, and many references with copied destinations, all inside the
// title of an inline link that never closes, or each holding an image.
TEST(UpdateBody, ReadingOnAndTellingReferencesStayLinear) {
  auto seconds = [](const std::string& body) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    EXPECT_FALSE(render_update_body(std::nullopt, body).blocks.empty());
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  };
  const std::pair<std::string, std::string> shapes[] = {
      {"https://a.example/a&amp;", "."},
      {"[r]: https://a.example/&amp;x\n\n[r](x \"", "[r](x \\\" "},
      {"[r]: https://a.example/&amp;x\n\n", "[a ![b](c)][r] "},
  };
  for (const auto& [head, piece] : shapes) {
    auto body = [&](std::size_t bytes) {
      std::string text = head;
      while (text.size() < bytes) text += piece;
      return text;
    };
    const std::string quarter_body = body(256 * 1024);
    const std::string half_body = body(512 * 1024);
    double quarter = 1e9;
    double half = 1e9;
    for (int run = 0; run < 3; ++run) {
      quarter = std::min(quarter, seconds(quarter_body));
      half = std::min(half, seconds(half_body));
    }
    EXPECT_LT(half, 4.0) << piece;
    EXPECT_LT(half, 3 * quarter + 0.1) << piece << ": " << quarter << " s, then " << half << " s";
  }
}

// A long block cut into pieces for the window: no piece over the limit of UTF-16 units, cut
// after a blank or line feed in the second half of a piece where there is one, never inside
// a character, with its spans and links cut along and the marker on the first piece only.
TEST(UpdateBody, ALongBlockIsCutIntoPiecesWithItsRanges) {
  UpdateBlock block;
  block.marker = "1.";
  for (int n = 0; n < 300; ++n) {
    const std::size_t start = block.text.size();
    block.text += fmt::format("слово{} 🎉 ", n);
    block.spans.push_back(UpdateSpan{start, start + 6, std::nullopt, kUpdateStrongWeight});
  }
  block.links.push_back(UpdateLink{0, block.text.size(), "https://a.example/"});
  const std::vector<UpdateBlock> pieces = split_update_block(block, 100);
  ASSERT_GT(pieces.size(), 20u);
  std::string joined;
  std::size_t spans = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const UpdateBlock& piece = pieces[i];
    EXPECT_LE(utf16_range(piece.text, 0, piece.text.size()).second, 100u) << i;
    if (i + 1 < pieces.size()) {
      EXPECT_TRUE(piece.text.ends_with(' ')) << i;
    }
    EXPECT_EQ(piece.marker, i == 0 ? block.marker : std::nullopt);
    ASSERT_EQ(piece.links.size(), 1u);
    EXPECT_EQ(piece.links[0].end, piece.text.size());
    spans += piece.spans.size();
    joined += piece.text;
  }
  EXPECT_EQ(joined, block.text);
  EXPECT_EQ(spans, block.spans.size()) << "no span crosses a blank, so none is cut in two";
  // Without a blank: cut between characters, never inside one.
  UpdateBlock unbroken{std::string(2000, 'x') + "ж🎉ж🎉ж🎉", {}, {}, std::nullopt, false};
  std::string rejoined;
  for (const UpdateBlock& piece : split_update_block(unbroken, 999)) {
    EXPECT_TRUE(is_valid_utf8(piece.text));
    rejoined += piece.text;
  }
  EXPECT_EQ(rejoined, unbroken.text);
}

// Hostile bodies at a quarter and half a mebibyte, as the launcher renders them in its body
// worker: each ends rendered or cut at its budget, never otherwise, and none costs the worker
// more than its budget (processor time, with room for the worker's check every few
// milliseconds on a loaded machine). A shape that renders at the half also renders at the
// quarter, and doubling the size costs at most what a quadratic cost does: some of the
// parser's shapes are quadratic (bare addresses followed by a blank cost 0.2 s at the
// quarter and 0.9 s at the half here), which is why the budget exists. Whether a shape renders
// or is cut depends on the machine, so a cut is never compared with a render.
TEST(UpdateBody, HostileBodiesCostAtMostTheirBudget) {
  // The worker's processor time, the best of four runs of each size, taken in turns: a busy
  // neighbour on its core slows it for a while, but both sizes meet the same spells, and
  // neither adds to the work.
  BodyWorker worker(BodyWorkerOptions{.program = MIRVAL_BODY_WORKER_PATH});
  using Seconds = std::chrono::duration<double>;
  const BodyWorkerOptions options;
  struct Size {
    std::string body;
    double budget = 0;
    bool rendered = false;
    double best = 1e9;  // of the rendered runs
  };
  auto run = [&](Size& size, const char* shape) {
    const UpdateBody shown = worker.render(std::nullopt, size.body);
    const double cpu = Seconds(worker.last_cpu_time()).count();
    const BodyRenderEnd end = worker.last_end();
    ASSERT_TRUE(end == BodyRenderEnd::Rendered || end == BodyRenderEnd::OverBudget)
        << shape << ", " << size.body.size() << " bytes: ended " << static_cast<int>(end);
    EXPECT_LT(cpu, 2 * size.budget + 0.25) << shape << ", " << size.body.size() << " bytes";
    if (end == BodyRenderEnd::OverBudget) {
      ASSERT_EQ(shown.blocks.size(), 1u) << shape;
      EXPECT_EQ(shown.blocks[0].text.size(), size.body.size()) << shape << ": a cut body is shown as written";
      return;
    }
    EXPECT_FALSE(shown.blocks.empty()) << shape;
    size.rendered = true;
    size.best = std::min(size.best, cpu);
  };
  int compared_rows = 0;
  for (const mirval::test::HostileMarkdown& shape : mirval::test::kHostileMarkdown) {
    Size quarter{mirval::test::hostile_markdown(shape, 256 * 1024)};
    Size half{mirval::test::hostile_markdown(shape, 512 * 1024)};
    for (Size* size : {&quarter, &half}) {
      size->budget = Seconds(options.allowance + options.per_mib * (static_cast<double>(size->body.size()) / (1 << 20)))
                         .count();
    }
    for (int turn = 0; turn < 4; ++turn) {
      ASSERT_NO_FATAL_FAILURE(run(quarter, shape.name));
      ASSERT_NO_FATAL_FAILURE(run(half, shape.name));
    }
    if (!half.rendered) continue;
    // A quarter cut while the half rendered is either a fault (a budget that shrinks faster
    // than the work, a cost that grows as the body shrinks) or a busy spell that met every run
    // of the quarter near its budget: a fault cuts every further run too, a spell passes.
    for (int turn = 0; turn < 8 && !quarter.rendered; ++turn) ASSERT_NO_FATAL_FAILURE(run(quarter, shape.name));
    EXPECT_TRUE(quarter.rendered) << shape.name << ": rendered at the half but cut at the quarter";
    if (!quarter.rendered) continue;
    ++compared_rows;
    // A quadratic cost is four times, a cubic one eight; six times and a fixed tenth leave a
    // quadratic shape the room of a loaded machine.
    EXPECT_LT(half.best, 6 * quarter.best + 0.1)
        << shape.name << ": " << quarter.best << " s, then " << half.best << " s";
  }
  // Ordinary patch notes cost a tenth of their budget or less: at least they reach the
  // comparison.
  EXPECT_GT(compared_rows, 0);
}

// A render no longer wanted stops at once: a stopped token gives the plain body, and a
// stopped preparer leaves the page's entries unrendered.
TEST(UpdateBody, ARenderNoLongerWantedStopsAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  const UpdateBody stopped = render_update_body(std::nullopt, "# a\n\n**b**", stop.get_token());
  ASSERT_EQ(stopped.blocks.size(), 1u);
  EXPECT_EQ(stopped.blocks[0].text, "# a\n\n**b**");
  std::vector<feed::Entry> page(3);
  for (feed::Entry& entry : page) entry.body = "text";
  UpdateBodyPreparer(std::make_shared<BodyWorker>(BodyWorkerOptions{.program = MIRVAL_BODY_WORKER_PATH}))
      .prepare(page, stop.get_token());
  for (const feed::Entry& entry : page) EXPECT_FALSE(entry.rendering);
}

}  // namespace
}  // namespace mirval::app::test
