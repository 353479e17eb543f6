/*
 * Checks the rules that decide which paths from a file list may be used inside the game folder.
 * Text is first normalised and judged component by component, without touching the disk. The
 * joining and folder tests then build real trees with symbolic links, because a path that reads
 * well may still lead elsewhere through a link. A separate pair of functions tells files that the
 * server supplies under system/ from the settings files there that belong to the user.
 */
#include "core/client_files/safe_path.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/common/unicode.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeRelPath, Verdicts) {
  struct Case {
    std::string input;
    std::string expected;  // the normalised path, or the failure text
  };
  const std::string absolute = "Absolute or empty path", unsafe = "Unsafe path component", reserved = "Reserved Windows path";
  // Backslashes become slashes and letter case is kept. Components are judged from left to right
  // and the first bad one names the error, so "con/a:b" is reserved while "a:b/con" is unsafe. A
  // device name is compared with the text before the first dot: "nul.tar.gz" is refused, but "CON
  // .txt" passes because its stem ends in a space. Spaces and dots are refused at the end of a
  // component, not at its start.
  const Case cases[] = {
      {"System\\L2.exe", "System/L2.exe"},
      {"a\\b/C", "a/b/C"},
      {"", absolute},
      {"/system/l2.exe", absolute},
      {"\\system", absolute},
      {"\\\\server\\share\\f", absolute},
      {"a//b", unsafe},
      {"a/", unsafe},
      {"./a", unsafe},
      {"a/../b", unsafe},
      {"a/.", unsafe},
      {"a /b", unsafe},
      {"a/b.", unsafe},
      {" a/.b/c d", " a/.b/c d"},
      {"C:/game", unsafe},
      {"a?b", unsafe},
      {"a|b", unsafe},
      {"a\tb", unsafe},
      {"a\u0085b", unsafe},
      {"a*b", unsafe},
      {"a\"b", unsafe},
      {"a<b", unsafe},
      {"a>b", unsafe},
      {"a\x7f", unsafe},
      {"a\u00A0b/Папка", "a\u00A0b/Папка"},
      {"CON", reserved},
      {"con", reserved},
      {"Con.txt", reserved},
      {"dir/nul.tar.gz", reserved},
      {"COM1", reserved},
      {"lpt9.log", reserved},
      {"COM\u00B9", reserved},
      {"lpt\u00B3", reserved},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"CONSOLE", "CONSOLE"},
      {"CON .txt", "CON .txt"},
      {"con/a:b", reserved},
      {"a:b/con", unsafe},
  };
  for (const Case& c : cases) {
    auto result = sanitize_rel_path(c.input);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.input;
  }
}

TEST(ServerFiles, TellServerFilesFromUserAndSharedFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"system/l2.exe", true},        {"SYSTEM\\Engine.ini", true},     {"system/sub/user.ini", true},
      {"system/user.ini", false},     {"System/Option.ini", false},     {"SYSTEM\\CHATFILTER.INI", false},
      {"system/WindowsInfo.ini", false}, {"data/system/x", false},      {"systems/x", false},
      {"system", false},              {"", false},
      // Letters outside ASCII: none lower-cases into these names.
      {"\u017Fystem/x", false},       {"\u0405YSTEM/x", false},         {"system/USER.IN\u0130", true},
      {"SYSTEM/\uFF35SER.ini", true}, {"system/\xFF", true},            {"\xFFystem/x", false},
  };
  for (auto [path, expected] : cases) {
    EXPECT_EQ(is_server_file(path), expected) << path;
    // As full Unicode lower-casing of the whole path gives it.
    std::string lowered = to_lower(path);
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    const bool user = lowered == "system/user.ini" || lowered == "system/option.ini" ||
                      lowered == "system/chatfilter.ini" || lowered == "system/windowsinfo.ini";
    // The expected value is worked out a second way, from the fully lower-cased path, so a
    // shortcut in is_server_file that treats non-ASCII text differently would show up here.
    EXPECT_EQ(is_server_file(path), lowered.starts_with("system/") && !user) << path;
  }
  EXPECT_TRUE(is_user_file("SYSTEM/USER.INI"));
  // Unlike is_server_file, this function does not turn backslashes into slashes, so a caller has
  // to pass a normalised path.
  EXPECT_FALSE(is_user_file("SYSTEM\\USER.INI"));
  EXPECT_FALSE(is_user_file("system/sub/user.ini"));
  EXPECT_FALSE(is_user_file("system/user.in\u0130"));
}

TEST(JoinUnderRootChecked, TestsEveryPrefixForLinks) {
  test::TempDir dir;
  test::write_file(dir / "root/system/l2.exe", "x");
  fs::create_directories(dir / "elsewhere");
  test::write_file(dir / "elsewhere/f", "y");
  fs::create_directory_symlink(dir / "elsewhere", dir / "root/linked");

  auto joined = join_under_root_checked(dir / "root", "system\\l2.exe");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, dir / "root/system/l2.exe");

  // The target f exists and could be opened, yet the link on the way to it is enough to refuse.
  // The error names the link itself, not the full path.
  EXPECT_EQ(join_under_root_checked(dir / "root", "linked/f").error(),
            "Путь содержит ссылку или reparse point: " + (dir / "root/linked").string());
  // Each part has to exist, because a missing one cannot be examined. This makes the function
  // unfit for a file that is yet to be created.
  EXPECT_EQ(join_under_root_checked(dir / "root", "system/none").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(join_under_root_checked(dir / "root", "../x").error(), "Unsafe path component");
  // The root is examined too, not just the parts below it.
  EXPECT_EQ(join_under_root_checked(dir / "root" / "linked", "f").error(),
            "Путь содержит ссылку или reparse point: " + (dir / "root/linked").string());
}

TEST(ValidateGameFolder, Verdicts) {
  test::TempDir dir;
  fs::create_directories(dir / "empty");
  test::write_file(dir / "game/system/l2.exe", "x");
  test::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "game", dir / "junction");

  auto game = validate_game_folder(dir / "game");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->path, dir / "game");
  EXPECT_TRUE(game->has_entries);
  // A trailing slash is accepted here, and an empty folder is a valid choice that is reported
  // through has_entries.
  auto empty = validate_game_folder(dir / "empty/");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_entries);

  EXPECT_EQ(validate_game_folder("").error(), "cannot make an empty path absolute");
  EXPECT_EQ(validate_game_folder("/").error(), "Нельзя выбрать корень диска как папку игры");
  EXPECT_EQ(validate_game_folder(dir / "file").error(), "Выберите папку, а не файл");
  EXPECT_EQ(validate_game_folder(dir / "junction").error(),
            "Путь содержит ссылку или reparse point: " + (dir / "junction").string());
  // The folder chosen here is a real one. It is refused for the link above it, and that link is
  // what the error names.
  EXPECT_EQ(validate_game_folder(dir / "junction/system").error(),
            "Путь содержит ссылку или reparse point: " + (dir / "junction").string());
  EXPECT_EQ(validate_game_folder(dir / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mirval
