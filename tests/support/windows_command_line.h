#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirval::test {

// Splits a Windows command line the way CommandLineToArgvW does. With `has_program` the
// first token is the program, taken up to the next quote (when quoted) or blank, without
// backslash rules; the parameter text of an elevated start has no program.
std::vector<std::string> split_windows_command_line(std::string_view line, bool has_program);

}  // namespace mirval::test
