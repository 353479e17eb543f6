/*
 * Checks how the game language is stored as IsNative in the [Control] section of Option.ini, with
 * True for Russian. The golden cases compare whole files byte for byte, while the other tests
 * cover the replacement: new content goes to a temporary file in the same folder, which is then
 * moved over the original. Whatever stops the change, the original must stay as it was, and after
 * a failed write or move no temporary file may remain. Injected faults are cleared as soon as the
 * call under test returns, before the results are checked.
 */
#include "core/launch/option_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/fault_injection.h"
#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace mirval::launch {
namespace {

namespace fs = std::filesystem;

// The build has to define this macro as the folder that holds the golden files.
const fs::path kGolden = MIRVAL_LAUNCH_GOLDEN_DIR;

std::string golden(const std::string& name) {
  // Binary mode matters because line ends and byte-order marks are part of what is compared. A
  // missing file fails the test but still yields an empty string, so the caller carries on.
  std::ifstream in(kGolden / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names in the system folder other than "Option.ini": temporary files left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "Option.ini") names.push_back(entry.path().filename().string());
  }
  return names;
}

ino_t inode_of(const fs::path& path) {
  // lstat describes a link itself rather than its target. The structure is zeroed, so a failed
  // call returns 0 after reporting the failure.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ino;
}

class OptionIni : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Must be declared after dir, because its initialiser uses the folder.
  fs::path ini = dir / "Option.ini";
};

TEST_F(OptionIni, GoldenFilesKeepEverythingButTheKey) {
  // Each name stands for three golden files: the input name.ini and the expected results
  // name.ru.ini and name.en.ini.
  const char* cases[] = {"empty", "lf_no_control", "control_other_keys", "lower_case_comment", "other_section",
                         "every_control_section", "header_without_line_end", "key_before_first_header",
                         "later_control_header", "mixed_line_ends", "cr_only", "empty_value", "not_a_header",
                         "cp1251_bytes", "utf8_mark", "utf8_mark_only", "utf16be_mark", "utf16le_mark",
                         "utf16le_mark_only"};
  for (const std::string name : cases) {
    for (auto [language, suffix] : {std::pair{Language::Russian, ".ru.ini"}, std::pair{Language::English, ".en.ini"}}) {
      SCOPED_TRACE(name + suffix);
      // The input is written again for each language, so the English run does not start from the
      // Russian result.
      test::write_file(ini, golden(name + ".ini"));
      ASSERT_TRUE(set_option_ini_language(dir.path(), language));
      EXPECT_EQ(test::read_file(ini), golden(name + suffix));
      EXPECT_TRUE(leftovers(dir.path()).empty());
      // Setting the same value again finds nothing to change.
      const std::string once = test::read_file(ini);
      ASSERT_TRUE(set_option_ini_language(dir.path(), language));
      EXPECT_EQ(test::read_file(ini), once);
    }
  }
}

TEST_F(OptionIni, MissingFileIsCreated) {
  ASSERT_TRUE(set_option_ini_language(dir.path(), Language::Russian));
  // A file made from nothing gets CRLF line ends.
  EXPECT_EQ(test::read_file(ini), "[Control]\r\nIsNative=True\r\n");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(OptionIni, UnsupportedEncodingsAreRefusedAndLeftAlone) {
  for (const std::string name : {"refused_utf16_odd", "refused_utf16_lone_surrogate", "refused_nul_byte"}) {
    SCOPED_TRACE(name);
    const std::string content = golden(name + ".ini");
    test::write_file(ini, content);
    auto ru = set_option_ini_language(dir.path(), Language::Russian);
    ASSERT_FALSE(ru);
    // The message follows the language being set, not a separate interface setting, so both
    // languages are tried on the same content.
    EXPECT_EQ(ru.error(), "Не удалось выставить язык в " + ini.string() + ": неподдерживаемая кодировка");
    auto en = set_option_ini_language(dir.path(), Language::English);
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error(), "Could not set the language in " + ini.string() + ": unsupported encoding");
    EXPECT_EQ(test::read_file(ini), content);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST_F(OptionIni, UnchangedValueWritesNothing) {
  const std::string content = golden("lower_case_comment.ini");
  test::write_file(ini, content);
  const ino_t before = inode_of(ini);
  // Any attempt to create the temporary file would fail the call.
  platform::fault::inject(platform::fault::Op::Open, EACCES, 1, ".mirval-option-", 100);
  ASSERT_TRUE(set_option_ini_language(dir.path(), Language::Russian));
  platform::fault::clear();
  // Moving a temporary file over the original would give it another inode, even with equal
  // content. Comparing inodes therefore shows what comparing the text cannot.
  EXPECT_EQ(inode_of(ini), before);
  EXPECT_EQ(test::read_file(ini), content);
}

// Calls the final step directly with the content seen at the first read. The rows cover a file
// that was edited, one that was created and one that was deleted since then; nothing in the
// optional stands for no file.
TEST_F(OptionIni, ChangeByAnotherWriterBetweenTheReadsIsKept) {
  const fs::path temporary = dir / ".mirval-option-test.tmp";
  struct Case {
    std::optional<std::string> read_before;
    std::optional<std::string> now;  // what another writer left; nothing = deleted
  };
  for (const Case& c : {Case{"[Control]\nIsNative=False\n", "[Control]\nIsNative=False\nMouse=2\n"},
                        Case{std::nullopt, "created meanwhile\n"},
                        Case{"deleted meanwhile\n", std::nullopt}}) {
    // Clears what the previous row left. The last row needs the file to be absent, and it writes
    // none itself.
    fs::remove(ini);
    if (c.now) test::write_file(ini, *c.now);
    test::write_file(temporary, "[Control]\nIsNative=True\n");
    auto ru = replace_if_unchanged(ini, c.read_before, Language::Russian, temporary);
    ASSERT_FALSE(ru);
    EXPECT_EQ(ru.error(), "файл изменился во время записи");
    auto en = replace_if_unchanged(ini, c.read_before, Language::English, temporary);
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error(), "file changed during the write");
    // A file deleted by another writer must not come back.
    EXPECT_EQ(fs::exists(ini), c.now.has_value());
    if (c.now) {
      EXPECT_EQ(test::read_file(ini), *c.now);
    }
  }
  // Unchanged since the read: the temporary file takes its place.
  test::write_file(ini, "old\n");
  ASSERT_TRUE(replace_if_unchanged(ini, std::string("old\n"), Language::Russian, temporary));
  EXPECT_EQ(test::read_file(ini), "[Control]\nIsNative=True\n");
  // The temporary file is moved rather than copied, so its own name is gone afterwards.
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(OptionIni, LinkInPlaceOfTheFileIsRefusedAndLeftAlone) {
  test::TempDir elsewhere;
  const fs::path target = elsewhere / "Option.ini";
  test::write_file(target, "[Control]\nIsNative=False\n");
  fs::create_symlink(target, ini);
  auto result = set_option_ini_language(dir.path(), Language::Russian);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Не удалось выставить язык в " + ini.string() + ": Запрещён reparse point: " + ini.string());
  // The link must be neither replaced by a regular file nor written through, so both the link and
  // its target are checked.
  EXPECT_TRUE(fs::is_symlink(ini));
  EXPECT_EQ(test::read_file(target), "[Control]\nIsNative=False\n");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(OptionIni, LinkedSystemFolderIsRefused) {
  const fs::path linked = dir / "linked-system";
  // The link points back to the test's own folder. Had it been followed, Option.ini would have
  // appeared in that folder, which the last check rules out.
  fs::create_directory_symlink(dir.path(), linked);
  auto result = set_option_ini_language(linked, Language::English);
  ASSERT_FALSE(result);
  // Only the opening part follows the chosen language; the reason after it stays Russian.
  EXPECT_EQ(result.error(), "Could not set the language in " + (linked / "Option.ini").string() +
                                ": Запрещён reparse point: " + linked.string());
  EXPECT_FALSE(fs::exists(ini));
}

TEST_F(OptionIni, FailedWriteOrMoveLeavesTheFileAndNoTemporary) {
  const std::string content = "[Control]\r\nIsNative=False\r\n";
  for (auto op : {platform::fault::Op::Write, platform::fault::Op::Flush, platform::fault::Op::Rename}) {
    test::write_file(ini, content);
    // Write and flush faults are matched by the temporary file's name, the rename fault by the
    // final name.
    platform::fault::inject(op, ENOSPC, 1, op == platform::fault::Op::Rename ? "Option.ini" : ".mirval-option-");
    auto result = set_option_ini_language(dir.path(), Language::Russian);
    platform::fault::clear();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Не удалось выставить язык в " + ini.string() + ": ")) << result.error();
    // 28 is ENOSPC on Linux, the injected error, so the system's reason must reach the message.
    EXPECT_NE(result.error().find("(os error 28)"), std::string::npos) << result.error();
    EXPECT_EQ(test::read_file(ini), content);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(OptionIniTemporaryName, IsCreatedNewWithTheProcessIdAndACounter) {
  // Each test runs in its own process, so the counter starts at 0 here.
  test::TempDir dir;
  // Takes the very name that the first call in this process will choose.
  const fs::path squatter = dir / (".mirval-option-" + std::to_string(::getpid()) + "-0.tmp");
  test::write_file(squatter, "someone else's");
  auto first = set_option_ini_language(dir.path(), Language::Russian);
  ASSERT_FALSE(first);
  // 17 is EEXIST on Linux: the temporary file is created exclusively, so a file already there is
  // neither overwritten nor reused.
  EXPECT_NE(first.error().find("(os error 17)"), std::string::npos) << first.error();
  EXPECT_EQ(test::read_file(squatter), "someone else's");
  EXPECT_FALSE(fs::exists(dir / "Option.ini"));
  // The counter has to advance even when a call fails; otherwise this call would meet the same
  // occupied name again.
  ASSERT_TRUE(set_option_ini_language(dir.path(), Language::Russian));  // the next name is free
  EXPECT_EQ(test::read_file(dir / "Option.ini"), "[Control]\r\nIsNative=True\r\n");
}

}  // namespace
}  // namespace mirval::launch
