#pragma once

// Article bodies that drive Markdown parsers into superlinear time: each a piece repeated to
// the size wanted (a quarter to a whole mebibyte, the page limit). The renderer's tests judge
// them against its budget and the feed bench reports their figures.

#include <string>
#include <string_view>

namespace mirval::test {

// `head`, then `piece` repeated, then `middle`, then `closing` as often as `piece`.
struct HostileMarkdown {
  const char* name;
  std::string_view piece;
  std::string_view head = {};
  std::string_view middle = {};
  std::string_view closing = {};
};

inline constexpr HostileMarkdown kHostileMarkdown[] = {
    {"www.a_", "www.a_"},
    {"![[]()", "![[]()"},
    {"[", "["},
    {"*a", "*a"},
    {"_a", "_a"},
    {"<a", "<a"},
    {"a@b.", "a@b."},
    {"> - lines", "> - a\n"},
    {"\\ line ends", "a\\\n"},
    {"references", "[r1]: https://a.example/1\n[x][r1] [y][r2] [r1]\n"},
    {"[x] lines", "[x](https://a.example/)\n"},
    {"> [x] lines", "> [x](https://a.example/)\n"},
    {"[a]: b [ ]", "[", "[a]: b\n\n", "", "]"},
    {"[ line ]", "[", "", "\n", "]"},
    {"(http://a.b", "(http://a.b"},
    {"www.a.b ", "www.a.b "},
    {"http://a.b ", "http://a.b "},
    {"patch notes", "**Fixed** the skill 12 of the mage during sieges; see [the notes](https://a.example/n/12).\n\n"},
};

// `piece` repeated to at most `bytes`.
inline std::string repeated_markdown(std::string_view piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + piece.size() <= bytes) text += piece;
  return text;
}

// The body of `shape` of at most `bytes`.
inline std::string hostile_markdown(const HostileMarkdown& shape, std::size_t bytes) {
  if (shape.closing.empty() && shape.head.empty() && shape.middle.empty()) return repeated_markdown(shape.piece, bytes);
  const std::size_t fixed = shape.head.size() + shape.middle.size();
  const std::size_t times = bytes > fixed ? (bytes - fixed) / (shape.piece.size() + shape.closing.size()) : 0;
  std::string text(shape.head);
  text.reserve(bytes);
  for (std::size_t i = 0; i < times; ++i) text += shape.piece;
  text += shape.middle;
  for (std::size_t i = 0; i < times; ++i) text += shape.closing;
  return text;
}

}  // namespace mirval::test
