#pragma once

// Article bodies that drive Markdown parsers into superlinear time: each a piece repeated to
// the size wanted (a quarter to a whole mebibyte, the page limit). The renderer's tests judge
// them against its budget and the feed bench reports their figures.

#include <string>
#include <string_view>

namespace mirval::test {

struct HostileMarkdown {
  const char* name;
  std::string_view piece;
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
    {"patch notes", "**Fixed** the skill 12 of the mage during sieges; see [the notes](https://a.example/n/12).\n\n"},
};

// `piece` repeated to at most `bytes`.
inline std::string repeated_markdown(std::string_view piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + piece.size() <= bytes) text += piece;
  return text;
}

}  // namespace mirval::test
