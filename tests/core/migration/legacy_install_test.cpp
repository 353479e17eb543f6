/*
 * Checks the building blocks of discovery one at a time, without starting any tool: reading the
 * folder out of an uninstall string, refusing paths that pass through links, and building paths
 * from environment variables. The string table works on text alone, the link test builds a real
 * tree, and the environment test uses paths that need not exist. Failures are compared by their
 * exact message, since the message is what tells one cause from another.
 */
#include "core/migration/legacy_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

// The first quoted piece decides and whatever follows is ignored. Text without a complete quoted
// piece at the front is an unknown form; a quoted piece that is not an absolute path ending in the
// exact uninstaller name is an unknown installation. Empty quotes therefore give the second error,
// even with a good path after them.
TEST(LegacyInstall, UninstallStringTable) {
  struct Case {
    std::string text;
    // The expected folder, or the expected message. The separator before the file name is dropped
    // except at a drive root, where "C:\" keeps it.
    std::expected<std::string, std::string> folder;
  };
  const std::string unknown_form = "Неизвестный формат пути Electron";
  const std::string unknown_install = "Неизвестная установка Electron";
  const std::vector<Case> cases = {
      {"\"C:\\Program Files\\MIRVAL\\Uninstall MIRVAL Launcher.exe\"", "C:\\Program Files\\MIRVAL"},
      {" \"C:\\Program Files\\MIRVAL\\Uninstall MIRVAL Launcher.exe\" /currentuser\r\n", "C:\\Program Files\\MIRVAL"},
      {"\"D:/Игры/MIRVAL/Uninstall MIRVAL Launcher.exe\" /S \"C:\\x\"", "D:/Игры/MIRVAL"},
      {"\"C:\\Uninstall MIRVAL Launcher.exe\"", "C:\\"},
      {"\"\\\\server\\share\\MIRVAL\\Uninstall MIRVAL Launcher.exe\"", "\\\\server\\share\\MIRVAL"},
      {"C:\\Program Files\\MIRVAL\\Uninstall MIRVAL Launcher.exe", std::unexpected(unknown_form)},
      {"\"C:\\Program Files\\MIRVAL\\Uninstall MIRVAL Launcher.exe", std::unexpected(unknown_form)},
      {"", std::unexpected(unknown_form)},
      {"\"MIRVAL\\Uninstall MIRVAL Launcher.exe\"", std::unexpected(unknown_install)},
      {"\"C:\\MIRVAL\\uninstall mirval launcher.exe\"", std::unexpected(unknown_install)},
      {"\"C:\\MIRVAL\\Uninstall.exe\"", std::unexpected(unknown_install)},
      {"\"C:Uninstall MIRVAL Launcher.exe\"", std::unexpected(unknown_install)},
      {"\"\" \"C:\\MIRVAL\\Uninstall MIRVAL Launcher.exe\"", std::unexpected(unknown_install)},
      // This build also takes its own absolute paths, so that an installation here is found.
      {"\"/opt/mirval/Uninstall MIRVAL Launcher.exe\" --x", "/opt/mirval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto folder = parse_legacy_uninstall_string(c.text);
    if (c.folder) {
      ASSERT_TRUE(folder) << folder.error();
      // Compared as text, so separators must come back as written: "D:/Игры/MIRVAL" keeps its
      // forward slashes.
      EXPECT_EQ(folder->string(), *c.folder);
    } else {
      EXPECT_EQ(folder.error(), c.folder.error());
    }
  }
}

TEST(LegacyInstall, LinksAnywhereUpThePathAreRefused) {
  test::TempDir temp;
  // Resolved so that the only links on the tested paths are the two made below.
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "real" / "install");
  test::write_file(root / "real" / "install" / "MIRVAL Launcher.exe", "exe");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "real" / "install" / "MIRVAL Launcher.exe", root / "real" / "install" / "exe-link");

  EXPECT_TRUE(check_no_links(root / "real" / "install" / "MIRVAL Launcher.exe"));
  EXPECT_TRUE(check_no_links(root / "real" / "install"));
  const std::string link = "Перенос через ссылки и junction не поддерживается";
  EXPECT_EQ(check_no_links(root / "linked").error(), link);
  // The file and its folder are real, and the link sits two levels higher.
  EXPECT_EQ(check_no_links(root / "linked" / "install" / "MIRVAL Launcher.exe").error(), link);
  EXPECT_EQ(check_no_links(root / "real" / "install" / "exe-link").error(), link);
  // A missing file has its own message, so it is not mistaken for a link.
  EXPECT_EQ(check_no_links(root / "real" / "install" / "missing.exe").error(), "Недоступны файлы старого лаунчера");
}

TEST(LegacyInstall, ProfileAndSystemToolsComeFromTheEnvironment) {
  ::setenv("APPDATA", "/home/p/AppData", 1);
  EXPECT_EQ(legacy_profile_dir().value(), fs::path("/home/p/AppData/mirval-launcher"));
  ::unsetenv("APPDATA");
  // The lookup itself reports an unset variable as an error, while find_legacy_install() reports
  // the same state as no installation.
  EXPECT_EQ(legacy_profile_dir().error(), "Недоступен APPDATA");
  // Empty and relative values are refused like an unset one, as a relative path would depend on
  // the working folder.
  for (const char* unusable : {"", "AppData", "./AppData"}) {
    ::setenv("APPDATA", unusable, 1);
    EXPECT_EQ(legacy_profile_dir().error(), "Недоступен APPDATA") << unusable;
  }

  ::setenv("SystemRoot", "/srv/windows", 1);
  EXPECT_EQ(system_tool_path("System32/reg.exe").value(), fs::path("/srv/windows/System32/reg.exe"));
  for (const char* root : {"", "windows", "System32"}) {
    ::setenv("SystemRoot", root, 1);
    EXPECT_EQ(system_tool_path("System32/reg.exe").error(), "Недоступен SystemRoot") << root;
  }
  ::unsetenv("SystemRoot");
  EXPECT_EQ(system_tool_path("System32/reg.exe").error(), "Недоступен SystemRoot");
}

}  // namespace
}  // namespace mirval::migration
