/*
 * Splits a command line into arguments in one pass, tracking whether the position is inside
 * quotes. Blanks end an argument only outside quotes.
 */
#include "support/windows_command_line.h"

namespace mirval::test {

std::vector<std::string> split_windows_command_line(std::string_view line, bool has_program) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  if (has_program) {
    std::string program;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') program += line[i++];
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && !blank(i)) program += line[i++];
    }
    out.push_back(program);
  }
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // Pushed even when empty, so "" on the line counts as an argument.
    out.push_back(std::move(arg));
  }
}

}  // namespace mirval::test
