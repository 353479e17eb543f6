/*
 * Tests loading and saving of the launcher settings on real temporary folders, with injected
 * system errors where a real one is hard to provoke. A load reports what became of the file:
 * absent, loaded, set aside under a ".bad-" name when its content is damaged, or left in place
 * when it cannot be read or moved. A save checks the values first, then fills settings.tmp and
 * renames it to settings.json, so a failed move leaves the old file whole. Injected faults stay
 * outside the test's own objects, so each is cleared before the steps that must succeed.
 */
#include "core/settings/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fault_injection.h"
#include "support/error_of.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"

namespace mirval::settings {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault;
using launch::Language;
using test::read_file;
using test::write_file;

// Stands alone as the error when the file is too big to parse or holds a refused value, such as
// version 2; a parse failure adds ": " and the reader's cause.
constexpr std::string_view kDamaged = "Повреждены настройки, требуется диагностика";
// The keys a file cannot do without, kept without braces so that a case can append more keys.
// Server 26 and online false differ from the defaults, so a load that silently fell back to them
// would be noticed.
constexpr std::string_view kRequired =
    R"("version":1,"client":"/games/mirval","server":"26","online":false,"manifest":"","overlay":"/o.xml")";

// Directory iteration has no defined order, so the names are sorted to let callers compare the
// whole list. A missing folder makes the iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> set_aside_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with("settings.json.bad-")) names.push_back(name);
  }
  return names;
}

// The settings that kRequired must load as. Fields not set here keep their initial values, as the
// optional keys must when a file leaves them out.
LauncherSettings required_only() {
  LauncherSettings s;
  s.client = fs::path("/games/mirval");
  s.server = "26";
  s.online = false;
  s.overlay = fs::path("/o.xml");
  return s;
}

TEST(SettingsStore, AbsentFileOrFolderGivesTheDefaultsAndWritesNothing) {
  test::TempDir dir;
  SettingsLoad in_missing_folder = load_settings(dir / "data");
  EXPECT_EQ(in_missing_folder.file, SettingsFile::Absent);
  EXPECT_TRUE(in_missing_folder.ok());
  EXPECT_EQ(in_missing_folder.settings, default_settings());
  EXPECT_EQ(in_missing_folder.error, "");
  // Loading must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(dir / "data"));
  fs::create_directory(dir / "data");
  EXPECT_EQ(load_settings(dir / "data").file, SettingsFile::Absent);
  EXPECT_TRUE(names_in(dir / "data").empty());

  const LauncherSettings defaults = default_settings();
  EXPECT_EQ(defaults.server, "2");
  // The negation covers the whole group, so it holds only when none of the three paths is set.
  EXPECT_FALSE(defaults.client || defaults.manifest || defaults.overlay);
  EXPECT_FALSE(defaults.client_acknowledged);
  EXPECT_TRUE(defaults.online && defaults.check_on_startup && defaults.auto_download);
  EXPECT_FALSE(defaults.accounts_form_collapsed);
  EXPECT_EQ(defaults.language, Language::Russian);
}

// What each file content loads as. `outcome` SetAside means the file is gone from its
// place and one ".bad-" file holds its exact bytes; Loaded and LeftInPlace keep the file.
TEST(SettingsStore, FileContentsLoadAsTheReadingRulesSay) {
  struct Case {
    std::string name;
    std::string content;
    SettingsFile outcome;
    std::string error;  // exact, or a prefix when it ends with ": "
    // Compared only for Loaded; the other outcomes are checked against default_settings(), which
    // is why those rows leave it as {}.
    LauncherSettings expected;
  };
  // Starts from a fresh required_only() for each call, so a row's change cannot leak into another
  // row.
  auto with = [](auto change) {
    LauncherSettings s = required_only();
    change(s);
    return s;
  };
  const std::string req(kRequired);
  const std::string cause = std::string(kDamaged) + ": ";
  // The rows draw a line between odd values and damage. An unknown language text or null keeps the
  // default language and server "5" falls back to "2", but a number in either place sets the file
  // aside. An unknown key is skipped, yet its value must still be well-formed JSON. Version
  // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass as the supported version, so
  // it has to fail as out of range.
  const std::vector<Case> cases = {
      {"empty file", "", SettingsFile::SetAside, cause, {}},
      {"blanks", " \n\t ", SettingsFile::SetAside, cause, {}},
      {"not JSON", "settings", SettingsFile::SetAside, cause, {}},
      {"an array", "[]", SettingsFile::SetAside, cause, {}},
      {"required keys only", "{" + req + "}", SettingsFile::Loaded, "", required_only()},
      {"every key, any order",
       R"({"language":"en","accounts_form_collapsed":true,"auto_download":false,"check_on_startup":false,)"
       R"("client_acknowledged":true,)" + req + "}",
       SettingsFile::Loaded, "", with([](LauncherSettings& s) {
         // These five values are the opposite of the defaults, so a key that was read but not
         // applied would show up.
         s.language = Language::English;
         s.accounts_form_collapsed = true;
         s.auto_download = false;
         s.check_on_startup = false;
         s.client_acknowledged = true;
       })},
      {"language EN", "{" + req + R"(,"language":"EN"})", SettingsFile::Loaded, "", required_only()},
      {"language other text", "{" + req + R"(,"language":"fr"})", SettingsFile::Loaded, "", required_only()},
      {"language null", "{" + req + R"(,"language":null})", SettingsFile::Loaded, "", required_only()},
      {"language a number", "{" + req + R"(,"language":1})", SettingsFile::SetAside, cause, {}},
      {"server 5", R"({"version":1,"client":"","server":"5","online":true,"manifest":"","overlay":""})",
       SettingsFile::Loaded, "", default_settings()},
      {"server as a number", R"({"version":1,"client":"","server":2,"online":true,"manifest":"","overlay":""})",
       SettingsFile::SetAside, cause, {}},
      {"unknown key with a nested value", "{" + req + R"(,"window":{"x":[1,2.5,null,"a"]}})", SettingsFile::Loaded,
       "", required_only()},
      {"unknown key with a broken value", "{" + req + R"(,"window":{"x":[1,}})", SettingsFile::SetAside, cause, {}},
      {"a key twice", "{" + req + R"(,"online":true})", SettingsFile::SetAside, cause, {}},
      {"missing online", R"({"version":1,"client":"","server":"2","manifest":"","overlay":""})",
       SettingsFile::SetAside, cause, {}},
      {"missing client", R"({"version":1,"server":"2","online":true,"manifest":"","overlay":""})",
       SettingsFile::SetAside, cause, {}},
      {"flag of the wrong type", "{" + req + R"(,"check_on_startup":"yes"})", SettingsFile::SetAside, cause, {}},
      {"flag null", "{" + req + R"(,"auto_download":null})", SettingsFile::SetAside, cause, {}},
      {"data after the object", "{" + req + "} x", SettingsFile::SetAside, cause, {}},
      {"blanks after the object", "{" + req + "}\n  ", SettingsFile::Loaded, "", required_only()},
      {"version 2", R"({"version":2,"client":"","server":"2","online":true,"manifest":"","overlay":""})",
       SettingsFile::SetAside, std::string(kDamaged), {}},
      {"version beyond 32 bits",
       R"({"version":4294967297,"client":"","server":"2","online":true,"manifest":"","overlay":""})",
       SettingsFile::SetAside, cause, {}},
      {"negative version", R"({"version":-1,"client":"","server":"2","online":true,"manifest":"","overlay":""})",
       SettingsFile::SetAside, cause, {}},
      {"NUL in a path", R"({"version":1,"client":"C:\u0000x","server":"2","online":true,"manifest":"","overlay":""})",
       SettingsFile::SetAside, std::string(kDamaged), {}},
      {"NUL in the overlay", "{" + std::string(R"("version":1,"client":"","server":"2","online":true,)") +
                                 R"("manifest":"","overlay":"\u0000"})",
       SettingsFile::SetAside, std::string(kDamaged), {}},
      {"invalid UTF-8", "{" + req + ",\"x\":\"\xff\"}", SettingsFile::SetAside, cause, {}},
      {"nested 200,000 deep", "{" + req + ",\"x\":" + mirval::test::deeply_nested_json(200'000) + "}", SettingsFile::SetAside,
       cause, {}},
  };
  // On a thread with a small stack: no file read at start may recurse without a bound.
  mirval::test::run_on_small_stack([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new folder for each case, so the count of set-aside files below belongs to this case
      // alone.
      test::TempDir dir;
      write_file(dir / "settings.json", c.content);
      SettingsLoad load = load_settings(dir.path());
      EXPECT_EQ(load.file, c.outcome);
      // For an expected text ending in ": " the actual error must be longer than that prefix, so a
      // missing cause fails the check.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(load.error.starts_with(c.error) && load.error.size() > c.error.size()) << load.error;
      } else {
        EXPECT_EQ(load.error, c.error);
      }
      // A file that fails partway must not leave some of its values in the result: without Loaded,
      // the settings are the full defaults.
      EXPECT_EQ(load.settings, c.outcome == SettingsFile::Loaded ? c.expected : default_settings());
      auto aside = set_aside_files(dir.path());
      if (c.outcome == SettingsFile::SetAside) {
        EXPECT_FALSE(fs::exists(dir / "settings.json"));
        // Stops before aside[0] is read from an empty list. The ASSERT returns from the lambda, so
        // the remaining cases are skipped as well.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(dir / aside[0]), c.content);
      } else {
        EXPECT_EQ(read_file(dir / "settings.json"), c.content);  // never rewritten by a load
        EXPECT_TRUE(aside.empty());
      }
    }
  });
}

TEST(SettingsStore, DuplicateAndMissingKeysAreNamedInTheCause) {
  test::TempDir dir;
  // kRequired already holds "server", so the appended one is the duplicate, and the error has to
  // name that key.
  write_file(dir / "settings.json", "{" + std::string(kRequired) + R"(,"server":"2"})");
  EXPECT_NE(load_settings(dir.path()).error.find("server"), std::string::npos);
  // The load above moved the first file away, so this one starts from a free place; it lacks only
  // "manifest" among the required keys.
  write_file(dir / "settings.json", R"({"version":1,"client":"","server":"2","online":true,"overlay":""})");
  EXPECT_NE(load_settings(dir.path()).error.find("manifest"), std::string::npos);
}

TEST(SettingsStore, ALimitSizedFileIsParsedAndOneByteMoreIsSetAsideUnparsed) {
  test::TempDir dir;
  std::string content = "{" + std::string(kRequired) + "}";
  // Pads with blanks, which are legal after the object, so the file reaches the limit exactly and
  // stays valid. The limit must be larger than the object, or resize would cut it.
  content.resize(kMaxSettingsBytes, ' ');
  write_file(dir / "settings.json", content);
  EXPECT_EQ(load_settings(dir.path()).file, SettingsFile::Loaded);

  // One more blank is still valid JSON, so size alone decides the outcome here.
  content += ' ';
  write_file(dir / "settings.json", content);
  SettingsLoad load = load_settings(dir.path());
  EXPECT_EQ(load.file, SettingsFile::SetAside);
  EXPECT_EQ(load.error, kDamaged);  // not parsed: no reader's cause
  auto aside = set_aside_files(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  // The whole file is kept, including the byte beyond the limit.
  EXPECT_EQ(fs::file_size(dir / aside[0]), kMaxSettingsBytes + 1);
}

TEST(SettingsStore, AHugeFileIsSetAsideAtOnceByRenamingItsInode) {
  test::TempDir dir;
  const fs::path path = dir / "settings.json";
  write_file(path, "");
  // 4 << 30 is 4294967296 bytes. The shift is done in 64 bits because that value does not fit in
  // 32, and a size cut to 32 bits would look like an empty file.
  fs::resize_file(path, std::uint64_t{4} << 30);  // sparse: nothing of it on the disk
  // The inode number is noted before the load, since comparing it afterwards tells a rename from a
  // copy.
  struct ::stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  SettingsLoad load = load_settings(dir.path());
  EXPECT_EQ(load.file, SettingsFile::SetAside);
  EXPECT_EQ(load.error, kDamaged);
  auto aside = set_aside_files(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  // "settings.json.bad-" is 18 characters long, so the search begins right after it and finds
  // nothing when the rest is digits.
  EXPECT_EQ(aside[0].find_first_not_of("0123456789", 18), std::string::npos) << aside[0];
  struct ::stat after {};
  ASSERT_EQ(::stat((dir / aside[0]).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SettingsStore, SettingAsideNeverReplacesAnExistingFile) {
  test::TempDir dir;
  write_file(dir / "settings.json", "first");
  // The name this moment's clock gives is taken: the move takes the next free number.
  fault::inject(fault::Op::Rename, EEXIST, 1, ".bad-");
  EXPECT_EQ(load_settings(dir.path()).file, SettingsFile::SetAside);
  // Cleared at once, so that the fault cannot reach the later moves in this test.
  fault::clear();
  EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);

  // A move that fails otherwise leaves the damaged file in place, unread by nobody.
  write_file(dir / "settings.json", "second");
  // Unlike EEXIST, an input/output error is no reason to try another number: the load gives up and
  // leaves the file.
  fault::inject(fault::Op::Rename, EIO, 1, ".bad-");
  SettingsLoad load = load_settings(dir.path());
  fault::clear();
  EXPECT_EQ(load.file, SettingsFile::LeftInPlace);
  // Every save is refused while it stays, so the text names the file to remove.
  EXPECT_EQ(load.error, "Повреждённый файл настроек не удалось отложить; удалите его: " + (dir / "settings.json").string());
  EXPECT_EQ(read_file(dir / "settings.json"), "second");
  // Still the one file from the first move, so the failed attempt left no second copy behind.
  EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
}

TEST(SettingsStore, WhatIsNotARegularFileFailsAtOnceAndStays) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);  // no writer: a plain read would block
  SettingsLoad fifo = load_settings(dir.path());
  // A pipe is not treated as damaged content: it is neither read nor renamed.
  EXPECT_EQ(fifo.file, SettingsFile::LeftInPlace);
  EXPECT_EQ(fifo.error, "not a regular file");
  EXPECT_EQ(fifo.settings, default_settings());
  EXPECT_TRUE(fs::is_fifo(dir / "settings.json"));

  fs::remove(dir / "settings.json");
  // The inner folder is a witness: if a load or a write removed or replaced the directory, it
  // would be gone.
  fs::create_directories(dir / "settings.json" / "inner");
  SettingsLoad folder = load_settings(dir.path());
  EXPECT_EQ(folder.file, SettingsFile::LeftInPlace);
  // Error 21 is EISDIR on Linux. Only the end is compared, so the wording before the number is
  // free.
  EXPECT_TRUE(folder.error.ends_with("(os error 21)")) << folder.error;
  EXPECT_TRUE(fs::exists(dir / "settings.json" / "inner"));
  // Nor can a write replace the folder: the failure is reported and nothing is lost.
  EXPECT_NE(test::error_of(write_settings(dir.path(), default_settings())), "");
  EXPECT_TRUE(fs::exists(dir / "settings.json" / "inner"));

  fs::remove_all(dir / "settings.json");
  // The link is made before its target, which is allowed. The target then gets valid settings, so
  // following the link would give Loaded, and LeftInPlace shows that it was not followed.
  fs::create_symlink(dir / "elsewhere.json", dir / "settings.json");
  write_file(dir / "elsewhere.json", "{" + std::string(kRequired) + "}");
  EXPECT_EQ(load_settings(dir.path()).file, SettingsFile::LeftInPlace);  // a link is never followed
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
}

TEST(SettingsStore, AReadFailureIsTheSystemsTextAndLeavesTheFile) {
  test::TempDir dir;
  write_file(dir / "settings.json", "{" + std::string(kRequired) + "}");
  // The file itself is valid and only the read is made to fail. An injected error also works when
  // the tests run as root, whom permission bits would not stop.
  fault::inject(fault::Op::Read, EACCES, 1, "settings.json");
  SettingsLoad load = load_settings(dir.path());
  fault::clear();
  EXPECT_EQ(load.file, SettingsFile::LeftInPlace);
  EXPECT_EQ(load.error, "Permission denied (os error 13)");
  // With the fault gone the same file loads, so the failed read neither moved nor changed it.
  EXPECT_EQ(load_settings(dir.path()).file, SettingsFile::Loaded);
}

TEST(SettingsStore, WritesTheGoldenBytesAndReadsThemBack) {
  test::TempDir dir;
  const fs::path data = dir / "Данные" / "MIRVAL-Korund-Prototype";  // missing: created by the write
  // The paths mix Cyrillic, blanks, quotes and a backslash to exercise the escapes, while overlay
  // stays unset to show how a missing path is written.
  LauncherSettings s;
  s.client = fs::path("/home/игрок/Игры/MIRVAL \"клиент\"");
  s.manifest = fs::path("C:\\manifest.xml");
  s.server = "26";
  s.client_acknowledged = true;
  s.online = false;
  s.auto_download = false;
  s.language = Language::English;
  ASSERT_EQ(test::error_of(write_settings(data, s)), "");
  // Compared byte for byte: the key order is fixed, quotes and backslashes are escaped, and
  // Cyrillic is written as plain UTF-8.
  EXPECT_EQ(read_file(data / "settings.json"),
            R"({"version":1,"client":"/home/игрок/Игры/MIRVAL \"клиент\"","client_acknowledged":true,)"
            R"("server":"26","online":false,"manifest":"C:\\manifest.xml","overlay":"","check_on_startup":true,)"
            R"("auto_download":false,"accounts_form_collapsed":false,"language":"en"})");
  // The temporary file was renamed, not copied, so it must not remain beside the result.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
  SettingsLoad back = load_settings(data);
  EXPECT_EQ(back.file, SettingsFile::Loaded);
  EXPECT_EQ(back.settings, s);

  // This write goes over an existing file and is shorter in places, so leftover bytes of the old
  // content would break the comparison.
  ASSERT_EQ(test::error_of(write_settings(data, default_settings())), "");
  EXPECT_EQ(read_file(data / "settings.json"),
            R"({"version":1,"client":"","client_acknowledged":false,"server":"2","online":true,"manifest":"",)"
            R"("overlay":"","check_on_startup":true,"auto_download":true,"accounts_form_collapsed":false,)"
            R"("language":"ru"})");
}

TEST(SettingsStore, WriteRefusalsTouchNothing) {
  test::TempDir dir;
  LauncherSettings s;
  // The writer is stricter than the reader: a load turns an unknown server into the default, but a
  // save refuses it.
  s.server = "3";
  EXPECT_EQ(test::error_of(write_settings(dir / "data", s)), "Неизвестный сервер в настройках");
  // The values are checked before the folder is created, so a refused save leaves no trace.
  EXPECT_FALSE(fs::exists(dir / "data"));

  write_file(dir / "data" / "settings.json", "old");
  // Back to valid values, so that the overlay path is the sole cause of the next two refusals.
  s = default_settings();
  s.overlay = fs::path("/bad\xff.xml");
  EXPECT_EQ(test::error_of(write_settings(dir / "data", s)), "Путь настроек не в UTF-8");
  // The path alone is kMaxSettingsBytes + 1 bytes long, so the JSON around it must exceed the
  // limit. Saving such a file would make the next load set it aside.
  s.overlay = fs::path("/" + std::string(kMaxSettingsBytes, 'o'));
  EXPECT_EQ(test::error_of(write_settings(dir / "data", s)), "Файл настроек слишком большой");
  // No settings.tmp is left either, so a refused save does not disturb the folder.
  EXPECT_EQ(names_in(dir / "data"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_file(dir / "data" / "settings.json"), "old");
}

TEST(SettingsStore, AFailedMoveKeepsTheOldFileAndTheNewBytesInTheTemporaryFile) {
  test::TempDir dir;
  ASSERT_EQ(test::error_of(write_settings(dir.path(), default_settings())), "");
  const std::string old = read_file(dir / "settings.json");
  // Only the language differs from the defaults, so the end of the file is enough to tell the new
  // bytes from the old.
  LauncherSettings s;
  s.language = Language::English;
  // The temporary file is already complete when the move fails, so the fault tests the last step
  // of a save.
  fault::inject(fault::Op::Rename, EBUSY, 1, "settings.json");
  EXPECT_EQ(test::error_of(write_settings(dir.path(), s)), "Device or resource busy (os error 16)");
  fault::clear();
  EXPECT_EQ(read_file(dir / "settings.json"), old);
  EXPECT_TRUE(read_file(dir / "settings.tmp").ends_with(R"("language":"en"})"));
  // The next write truncates the stale temporary file and goes through.
  ASSERT_EQ(test::error_of(write_settings(dir.path(), s)), "");
  // Comparing the loaded settings shows that the retry replaced the old file; the missing
  // temporary file then shows that it was moved.
  EXPECT_EQ(load_settings(dir.path()).settings, s);
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

}  // namespace
}  // namespace mirval::settings
