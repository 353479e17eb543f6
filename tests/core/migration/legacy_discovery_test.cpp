// Discovery of the older installation over real folder trees, with the system tools
// played by a logging stand-in installed below a temporary SystemRoot.
#include "core/migration/legacy_install.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

class Discovery : public ::testing::Test {
 protected:
  // Runs once from gtest and again for every row of the table test, so it must rebuild everything
  // a row may have damaged: the tree, the canned answer, and variables such as APPDATA that a row
  // unset.
  void SetUp() override {
    temp.emplace();
    // Resolved first because discovery refuses links anywhere up a path; a temporary folder that
    // is itself reached through a link would make every row fail.
    root = fs::canonical(temp->path());
    fs::create_directories(root / "tools");
    for (std::string_view tool : {kRegTool, kPowerShellTool}) install_tool(root / "windows" / tool);
    ::setenv("SystemRoot", (root / "windows").c_str(), 1);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("MIRVAL_FAKE_TOOL_DIR", (root / "tools").c_str(), 1);
    fs::create_directories(profile());
    fs::create_directories(install());
    test::write_file(install() / "MIRVAL Launcher.exe", "exe");
    // The default answer is a quoted path followed by a switch and CRLF. The uninstaller is only
    // named here and not created, so a successful find must not depend on that file existing.
    answer("powershell.exe", "\"" + (install() / "Uninstall MIRVAL Launcher.exe").string() + "\" /currentuser\r\n");
  }
  void install_tool(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(MIRVAL_FAKE_SYSTEM_TOOL, at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all);
  }
  fs::path profile() const { return root / "appdata" / "mirval-launcher"; }
  fs::path install() const { return root / "Program Files" / "MIRVAL"; }
  // Both files are rewritten on each call, so a row's answer fully replaces the default. For
  // example, answer("reg.exe", "", 1) leaves an empty reg.exe.out and "1" in reg.exe.exit.
  void answer(const std::string& tool, const std::string& output, int code = 0) {
    test::write_file(root / "tools" / (tool + ".out"), output);
    test::write_file(root / "tools" / (tool + ".exit"), std::to_string(code));
  }
  // The calls, one line per program, argument and working folder.
  std::string calls() const {
    // No log means that no tool ran, and the empty string then matches rows expecting 0 calls.
    const fs::path log = root / "tools" / "calls.log";
    return fs::exists(log) ? test::read_file(log) : std::string();
  }
  // Expected log text for the registry query. Brackets around each argument show where one ends
  // and the next begins, so a wrongly joined or split argument changes the text. The working
  // folder is read when this is called, so compare in the same folder that discovery ran in.
  std::string reg_call() const {
    return (root / "windows" / kRegTool).string() +
           "\n[query]\n[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
           "3f7c2a91-8e04-5b6d-b2c1-9d0e4a6f1c27]\n[/v]\n[UninstallString]\ncwd " +
           fs::current_path().string() + "\n";
  }
  // The whole script is one argument after -Command; of the doubled opening bracket, the first
  // belongs to the log and the second to the script. The script switches output to UTF-8 without a
  // byte order mark, so that non-ASCII folder names survive.
  std::string powershell_call() const {
    return (root / "windows" / kPowerShellTool).string() +
           "\n[-NoProfile]\n[-NonInteractive]\n[-Command]\n[[Console]::OutputEncoding=[System.Text.UTF8Encoding]::"
           "new($false); (Get-ItemProperty -LiteralPath "
           "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3f7c2a91-8e04-5b6d-b2c1-9d0e4a6f1c27' "
           "-Name UninstallString).UninstallString]\ncwd " +
           fs::current_path().string() + "\n";
  }

  std::optional<test::TempDir> temp;  // a fresh tree for every row
  fs::path root;
};

TEST_F(Discovery, FindsTheInstallationWithBothCallsByteForByte) {
  // Tools of the same names planted on the search path and in the working folder never run.
  fs::create_directories(root / "planted");
  // Names with and without the extension are planted, so a lookup by either form would leave the
  // planted-ran marker.
  for (const char* name : {"reg.exe", "powershell.exe", "reg", "powershell"}) {
    test::write_file(root / "planted" / name, "#!/bin/sh\ntouch \"$MIRVAL_FAKE_TOOL_DIR/planted-ran\"\n");
    fs::permissions(root / "planted" / name, fs::perms::owner_all);
  }
  ::setenv("PATH", ((root / "planted").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ASSERT_EQ(::chdir((root / "planted").c_str()), 0);

  auto found = find_legacy_install();
  ASSERT_TRUE(found) << found.error();
  // The outer result carries an error, the inner optional says whether an installation exists;
  // both need checking before the fields are read.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->exe, install() / "MIRVAL Launcher.exe");
  EXPECT_EQ((*found)->profile, root / "appdata" / "mirval-launcher");
  // Comparing the whole log fixes the order, the number and the arguments of the calls at once.
  EXPECT_EQ(calls(), reg_call() + powershell_call());
  EXPECT_FALSE(fs::exists(root / "tools" / "planted-ran"));
}

TEST_F(Discovery, OutcomesAndTheCallsMade) {
  const std::string not_installed = "Установка Electron не найдена. Для portable-версии используйте bridge-экспорт";
  const std::string unreadable = "Не удалось прочитать путь Electron";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::expected<bool, std::string> outcome;  // true: found, false: none
    int calls;                                  // 0, 1 (reg only) or 2
  };
  // The lambdas run only after SetUp() has built that row's tree, so profile(), install() and root
  // inside them refer to the current tree, not to the one present when the table is built.
  const std::vector<Case> cases = {
      {"no profile", [&] { fs::remove_all(profile()); }, false, 0},
      // The older launcher existed only on Windows: without APPDATA there is none to find.
      {"APPDATA unset", [] { ::unsetenv("APPDATA"); }, false, 0},
      {"APPDATA empty", [] { ::setenv("APPDATA", "", 1); }, std::unexpected(std::string("Недоступен APPDATA")), 0},
      {"APPDATA relative", [] { ::setenv("APPDATA", "appdata", 1); },
       std::unexpected(std::string("Недоступен APPDATA")), 0},
      {"linked profile", [&] {
         // The real folder has to go before a link can take its name. The target exists, so the
         // link itself is the only reason left for the refusal.
         fs::remove_all(profile());
         fs::create_directory_symlink(root / "Program Files", profile());
       }, std::unexpected(std::string("Перенос через ссылки и junction не поддерживается")), 0},
      {"SystemRoot unset", [] { ::unsetenv("SystemRoot"); }, std::unexpected(std::string("Недоступен SystemRoot")), 0},
      {"reg.exe missing", [&] { fs::remove(root / "windows" / kRegTool); },
       std::unexpected(std::string("Не удалось найти установку Electron")), 0},
      {"reg.exe exits 1", [&] { answer("reg.exe", "", 1); }, std::unexpected(not_installed), 1},
      {"reg.exe prints 1 MiB", [&] { answer("reg.exe", std::string(1 << 20, 'r')); }, true, 2},
      {"powershell.exe missing", [&] { fs::remove(root / "windows" / kPowerShellTool); },
       std::unexpected(unreadable), 1},
      {"PowerShell fails", [&] { answer("powershell.exe", "", 1); }, std::unexpected(unreadable), 2},
      {"PowerShell prints 32769 bytes", [&] {
         // The padding alone is 32768 bytes and the quoted path comes on top. The path is well
         // formed, so the error must come from the length. The 1 MiB row for reg.exe still
         // succeeds, as its text is not needed for the result.
         answer("powershell.exe", "\"" + (install() / "Uninstall MIRVAL Launcher.exe").string() + "\"" +
                                      std::string(32'768, ' '));
       }, std::unexpected(unreadable), 2},
      {"PowerShell prints invalid UTF-8", [&] { answer("powershell.exe", "\"C:\\\xff\""); },
       std::unexpected(unreadable), 2},
      {"unquoted", [&] { answer("powershell.exe", (install() / "Uninstall MIRVAL Launcher.exe").string()); },
       std::unexpected(std::string("Неизвестный формат пути Electron")), 2},
      {"relative", [&] { answer("powershell.exe", "\"MIRVAL\\Uninstall MIRVAL Launcher.exe\""); },
       std::unexpected(std::string("Неизвестная установка Electron")), 2},
      {"name in other case", [&] {
         // Only the letter case differs from the default answer, which shows that the file name is
         // matched exactly.
         answer("powershell.exe", "\"" + (install() / "uninstall mirval launcher.exe").string() + "\"");
       }, std::unexpected(std::string("Неизвестная установка Electron")), 2},
      {"executable missing", [&] { fs::remove(install() / "MIRVAL Launcher.exe"); },
       std::unexpected(std::string("Недоступны файлы старого лаунчера")), 2},
      {"linked installation folder", [&] {
         // The reported path still leads to the launcher through the link, so the row fails for
         // the link and not for a missing file.
         fs::rename(install(), root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", install());
       }, std::unexpected(std::string("Перенос через ссылки и junction не поддерживается")), 2},
      {"linked ancestor", [&] {
         // Here the installation folder is a real one and only its parent is a link, so checking
         // the last path component alone would miss it.
         fs::rename(root / "Program Files", root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "Program Files");
       }, std::unexpected(std::string("Перенос через ссылки и junction не поддерживается")), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before arrange(), which edits the new tree; the fresh tools folder also keeps the
    // log down to this row's calls.
    SetUp();
    c.arrange();
    auto found = find_legacy_install();
    // This tests whether the row expects a value at all, so "no installation" rows, which hold
    // false, also take this branch.
    if (c.outcome) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->has_value(), *c.outcome);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.outcome.error());
    }
    const std::string expected = c.calls == 0 ? "" : c.calls == 1 ? reg_call() : reg_call() + powershell_call();
    // A missing tool is never logged: only the calls that ran are.
    if (c.name != "powershell.exe missing") {
      EXPECT_EQ(calls(), expected);
    } else {
      EXPECT_EQ(calls(), reg_call());
    }
  }
}

}  // namespace
}  // namespace mirval::migration
