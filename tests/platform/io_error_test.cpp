/*
 * Checks that system and custom errors carry the expected kind and text, and that the README
 * describes the same form. The first test runs a table of errors through io_error_text; the second
 * pins one more errno text, then looks up the matching line in the README that MIRVAL_README
 * points to.
 */
#include "platform/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace mirval::platform {
namespace {

TEST(IoError, TextAndKind) {
  struct Case {
    IoError error;
    std::string text;
    ErrorKind kind;
  };
  // ENOENT and ENOTDIR share one kind, as do ENOSPC and EDQUOT, while EACCES is expected as Other.
  // A custom error shows its message with no errno suffix; the last row has code 0 and no message,
  // so its text can come only from the kind.
  const Case cases[] = {
      {os_error(ENOENT), "No such file or directory (os error 2)", ErrorKind::NotFound},
      {os_error(ENOTDIR), "Not a directory (os error 20)", ErrorKind::NotFound},
      {os_error(ENOSPC), "No space left on device (os error 28)", ErrorKind::StorageFull},
      {os_error(EDQUOT), "Disk quota exceeded (os error 122)", ErrorKind::StorageFull},
      {os_error(EINVAL), "Invalid argument (os error 22)", ErrorKind::InvalidInput},
      {os_error(EACCES), "Permission denied (os error 13)", ErrorKind::Other},
      // Running out of open files is told in the player's words.
      {os_error(EMFILE), "Слишком много открытых файлов (os error 24)", ErrorKind::Other},
      {os_error(ENFILE), "Слишком много открытых файлов в системе (os error 23)", ErrorKind::Other},
      {custom_error(ErrorKind::InvalidData, "bad record"), "bad record", ErrorKind::InvalidData},
      {IoError{ErrorKind::NotFound, 0, {}}, "entity not found", ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    EXPECT_EQ(io_error_text(c.error), c.text);
  }
}

// Linux has no HRESULT: the detail a message appends is the errno in the form above, and the
// README's stand-ins say so.
TEST(IoError, TheReadmeNamesTheDetailsForm) {
  EXPECT_EQ(io_error_text(os_error(EBUSY)), "Device or resource busy (os error 16)");
  std::ifstream readme(MIRVAL_README);
  ASSERT_TRUE(readme) << MIRVAL_README;
  const std::string text{std::istreambuf_iterator<char>(readme), std::istreambuf_iterator<char>()};
  const auto stand_ins = text.find("## Linux stand-ins for Windows facilities");
  ASSERT_NE(stand_ins, std::string::npos);
  const auto line = text.find("\n- The error detail ", stand_ins);
  ASSERT_NE(line, std::string::npos) << "no stand-in line for the error detail";
  // The match begins at the newline before the bullet, so the search for the line's end starts one
  // character later. If no newline follows, the oversized count makes substr stop at the end of
  // the text.
  const std::string said = text.substr(line, text.find('\n', line + 1) - line);
  EXPECT_NE(said.find("\"(os error N)\", N the `errno` value"), std::string::npos) << said;
  EXPECT_NE(said.find("HRESULT"), std::string::npos) << said;
}

}  // namespace
}  // namespace mirval::platform
