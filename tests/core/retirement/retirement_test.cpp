// Retirement of the older launcher over real folder trees: its installation with a test
// inventory of the files' real digests, this launcher's registered installation, and the
// system tools' stand-in answering the retirement script over a JSON registry file and JSON
// shortcut stand-ins.
#include "core/retirement/retirement.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/sha256.h"
#include "platform/fault_injection.h"
#include "platform/kill_point.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace mirval::retirement {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kOverlap = "Каталог Electron пересекается с защищённой папкой";
// Serves both as the entry's name in the JSON registry and as the key expected in the finish
// call's variables, so the two must stay the same text.
const std::string kOldKey =
    "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3f7c2a91-8e04-5b6d-b2c1-9d0e4a6f1c27";

// The installation's files and whether the test inventory accepts their content.
const std::vector<std::string> kFiles = {
    "MIRVAL Launcher.exe", "icudtl.dat", "locales/ru.pak", "locales/en-US.pak", "resources/app.asar",
    "resources/app.asar.unpacked/node_modules/node-zstandard/index.js", "Uninstall MIRVAL Launcher.exe"};

// Each test gets a complete, retirable setup: the import marker, both registrations, both
// shortcuts and the older files. A test then spoils or moves one part and calls retire(), check or
// probe. The fixture's paths are plain members that tests reassign, so helpers such as
// files_left() follow whichever installation was set up last.
class Retirement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path();
    data = root / "local" / "MIRVAL-Korund-Prototype";
    profile = root / "appdata" / "mirval-launcher";
    korund = root / "korund";
    tools = root / "tools";
    fs::create_directories(data);
    fs::create_directories(profile);
    fs::create_directories(tools);
    // A marker of 64 characters is accepted as a recorded import; a later case shortens it to one
    // character and expects an error, not a mere absence of the offer.
    test::write_file(data / "migration.done", std::string(64, 'a'));
    test::write_file(profile / "settings.json", "{}");
    test::write_file(korund / "brightgate", "this launcher");
    for (const char* tool : {"System32/reg.exe", "System32/WindowsPowerShell/v1.0/powershell.exe"}) {
      fs::create_directories((root / "windows" / tool).parent_path());
      fs::copy_file(MIRVAL_FAKE_SYSTEM_TOOL, root / "windows" / tool);
      fs::permissions(root / "windows" / tool, fs::perms::owner_all);
    }
    ::setenv("SystemRoot", (root / "windows").c_str(), 1);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("MIRVAL_FAKE_TOOL_DIR", tools.c_str(), 1);
    ::setenv("MIRVAL_FAKE_REGISTRY", MIRVAL_FAKE_REGISTRY_JS, 1);
    ::setenv("MIRVAL_FAKE_NODE", MIRVAL_NODE, 1);
    // Has to come after the folders above are set, because install_at() writes the registry and
    // shortcuts below `tools` and refers to `korund`.
    install_at(root / "Programs" / "MIRVAL Launcher");
    options.own_executable = korund / "brightgate";
  }

  // The older installation at `folder`, registered, with the test inventory of its files.
  void install_at(const fs::path& folder) {
    // Everything that depends on the location is rebuilt from this one assignment: files,
    // inventory, uninstall string, registry and shortcuts. Calling it again abandons the former
    // installation on disk but replaces its registration, so changes made to `registry` beforehand
    // are lost.
    install = folder;
    std::string inventory;
    for (const std::string& file : kFiles) {
      const std::string content = "content of " + file;
      test::write_file(install / file, content);
      std::string field = sha256_hex(content);
      // Two digests for one path, separated by a space and a tab, with the right one second. A
      // parser that took only the first, or split at a single character, would leave app.asar
      // undeleted and fail the tests that expect no files left.
      if (file == "resources/app.asar") field = sha256_hex("the other variant") + " \t" + field;
      inventory += field + "|" + file + "\r\n";
    }
    // Lines of the inventory without a file here are left alone.
    inventory += sha256_hex("x") + "|locales/de.pak\r\n" + sha256_hex("y") + "|resources/elevate.exe\r\n";
    // Kept in a fixture member, so the text lives as long as the options that refer to it.
    test_inventory = inventory;
    options.inventory = test_inventory;
    // The quotes and the trailing argument belong to the registered value. Discovery has to get
    // the folder out of it, yet carry the whole string on unchanged for the finish step.
    uninstall_string = "\"" + (install / "Uninstall MIRVAL Launcher.exe").string() + "\" /currentuser";
    registry = {{kOldKey, {{"DisplayVersion", "1.5.5"}, {"UninstallString", uninstall_string}}},
                {std::string(kOwnUninstallKey), {{"InstallLocation", korund.string()}}}};
    write_registry();
    shortcut("Desktop", (install / "mirval launcher.EXE").string());  // the older executable, other case
    // Has the same file name as the older launcher's shortcut but a different target, so it shows
    // that shortcuts are removed by what they point to.
    shortcut("Programs", (korund / "brightgate").string());
  }
  void write_registry() const { test::write_file(tools / "registry.json", registry.dump()); }
  json read_registry() const { return json::parse(test::read_file(tools / "registry.json")); }
  void shortcut(const std::string& folder, const std::string& target) const {
    test::write_file(tools / folder / "MIRVAL Launcher.lnk", json{{"target", target}}.dump());
  }
  // Reports only the installation's own files, in the order of kFiles, so an untouched
  // installation compares equal to kFiles itself. Extra files such as a player's notes don't
  // appear and need their own check.
  std::vector<std::string> files_left() const {
    std::vector<std::string> left;
    for (const std::string& file : kFiles) {
      if (fs::exists(install / file)) left.push_back(file);
    }
    return left;
  }
  // The `true` is the user's confirmation; the same call with `false` is expected to do nothing.
  std::expected<bool, std::string> retire() { return retire_legacy_launcher(data, true, options); }
  // An absent log reads as an empty string, which lets a test state that no system tool was run at
  // all.
  std::string calls() const {
    return fs::exists(tools / "calls.log") ? test::read_file(tools / "calls.log") : std::string();
  }
  fs::path journal() const { return data / kRetirementJournalName; }

  test::TempDir temp;
  fs::path root, data, profile, korund, tools, install;
  std::string test_inventory;
  std::string uninstall_string;
  json registry;
  RetirementOptions options;
};

TEST_F(Retirement, TheBuiltInInventoryListsTheKnownBuild) {
  const auto lines = parse_inventory(builtin_inventory());
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines[0].path, "chrome_100_percent.pak");
  EXPECT_EQ(lines[5].path, "MIRVAL Launcher.exe");
  EXPECT_EQ(lines[81].path, "Uninstall MIRVAL Launcher.exe");
  EXPECT_EQ(std::ranges::count(lines, std::string("MIRVAL Launcher.exe"), &InventoryLine::path), 1);
  for (const auto& line : lines) {
    // Only these two files exist in two accepted variants; any other path with a second digest
    // would widen what may be deleted.
    const bool two = line.path == "MIRVAL Launcher.exe" || line.path == "resources/app.asar";
    EXPECT_EQ(line.digests.size(), two ? 2u : 1u) << line.path;
  }
  EXPECT_TRUE(builtin_inventory().ends_with("|Uninstall MIRVAL Launcher.exe\r\n"));
  // Its digests match no file yet: a real installation is refused, nothing deleted.
  options.inventory = builtin_inventory();
  EXPECT_EQ(retire().error(), kNotVerifiedBuild);
  EXPECT_EQ(files_left(), kFiles);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Retirement, TheOfferNeedsTheImportTheRegistrationAndThisLaunchersPlace) {
  EXPECT_EQ(probe_legacy_retirement(data, options), true);
  auto candidate = discover_legacy_retirement(data, options);
  ASSERT_TRUE(candidate) << candidate.error();
  EXPECT_EQ(*candidate, (std::optional<RetirementCandidate>(RetirementCandidate{install, uninstall_string})));
  // `offer` separates two kinds of no: false means there is simply nothing to offer, while an
  // error means the state could not be read or is damaged and the user has to be told.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::expected<bool, std::string> offer;
  };
  const std::vector<Case> cases = {
      {"preview", [&] { options.args = {"brightgate", "--ui-preview"}; }, false},
      {"an export waiting", [&] { test::write_file(data / "migration.pending", "x"); }, false},
      {"no import recorded", [&] { fs::remove(data / "migration.done"); }, false},
      {"a damaged marker", [&] { test::write_file(data / "migration.done", "z"); },
       std::unexpected(std::string("Повреждён маркер переноса; требуется диагностика"))},
      {"this launcher not registered", [&] { registry.erase(std::string(kOwnUninstallKey)); write_registry(); }, false},
      {"another build", [&] { registry[kOldKey]["DisplayVersion"] = "1.5.6"; write_registry(); }, false},
      {"running from elsewhere", [&] { options.own_executable = root / "copy" / "brightgate";
                                        test::write_file(*options.own_executable, "a copy"); }, false},
      {"a third line", [&] { test::write_file(tools / "powershell.exe.out", "/a\n\"/b/x.exe\"\n\n"); },
       std::unexpected(std::string("Не удалось прочитать установки лаунчеров"))},
      {"one line", [&] { test::write_file(tools / "powershell.exe.out", "/a\r\n"); },
       std::unexpected(std::string("Не удалось прочитать установки лаунчеров"))},
      {"only blanks", [&] { test::write_file(tools / "powershell.exe.out", " \r\n\t\n"); }, false},
      {"the script failing", [&] { test::write_file(tools / "powershell.exe.exit", "1"); },
       std::unexpected(std::string("Не удалось обработать регистрацию или ярлыки Electron"))},
      {"output not UTF-8", [&] { test::write_file(tools / "powershell.exe.out", "\xff\n"); },
       std::unexpected(std::string("Не удалось прочитать регистрацию Electron"))},
      {"no SystemRoot", [&] { ::unsetenv("SystemRoot"); },
       std::unexpected(std::string("Недоступен SystemRoot"))},
  };
  // The arrangements edit the shared fixture directly, so each pass is followed by a full reset. A
  // new case that touches anything else needs its own undo there, or it will change the outcome of
  // the cases after it.
  const json saved = registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(probe_legacy_retirement(data, options), c.offer);
    // Undo.
    options = RetirementOptions{.own_executable = korund / "brightgate", .inventory = test_inventory};
    registry = saved;
    write_registry();
    test::write_file(data / "migration.done", std::string(64, 'a'));
    fs::remove(data / "migration.pending");
    fs::remove(tools / "powershell.exe.out");
    fs::remove(tools / "powershell.exe.exit");
    ::setenv("SystemRoot", (root / "windows").c_str(), 1);
  }
}

// The answer's lines may end in CR LF (as PowerShell writes them on Windows): the uninstall
// string is read without the CR, so the finish step finds the registry value unchanged.
TEST_F(Retirement, ADiscoveryAnswerWithCrLfReadsAsOneWithLf) {
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(std::string_view(end).size());
    // A prepared answer takes the place of the script's own. It holds only this launcher's folder
    // and the uninstall string, so the candidate's folder can come only from the path inside that
    // string.
    test::write_file(tools / "powershell.exe.out", korund.string() + end + uninstall_string + end);
    auto candidate = discover_legacy_retirement(data, options);
    ASSERT_TRUE(candidate) << candidate.error();
    EXPECT_EQ(*candidate, (std::optional<RetirementCandidate>(RetirementCandidate{install, uninstall_string})));
  }
}

// Before the removal is offered, the installation is checked as the removal would check it;
// the check writes and deletes nothing.
TEST_F(Retirement, TheCheckBeforeTheOfferAcceptsOnlyWhatTheRemovalWould) {
  // Called after each check of the whole installation: the files, the registration and the absence
  // of a journal together show that checking left no trace.
  const auto untouched = [&] {
    EXPECT_EQ(files_left(), kFiles);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(read_registry().contains(kOldKey));
  };
  // The result has three outcomes: true when the removal would go ahead, false when there is
  // nothing to offer, and an error with the same text the removal would give.
  EXPECT_EQ(check_legacy_retirement(data, options), true);
  untouched();
  options.inventory = builtin_inventory();  // placeholder digests: no real file matches
  EXPECT_EQ(check_legacy_retirement(data, options), std::unexpected(std::string(kNotVerifiedBuild)));
  untouched();
  options.inventory = test_inventory;
  fs::remove(data / "migration.done");
  EXPECT_EQ(check_legacy_retirement(data, options), false);
  untouched();
  // An interrupted removal of this installation: the executable gone, the journal naming it.
  test::write_file(data / "migration.done", std::string(64, 'a'));
  fs::remove(install / "MIRVAL Launcher.exe");
  // The journal's content is the digest of the installation's path, which ties it to one folder.
  // That is what lets a missing executable count as an interrupted removal and not as an unknown
  // build.
  test::write_file(journal(), sha256_hex(install.string()));
  EXPECT_EQ(check_legacy_retirement(data, options), true);
}

TEST_F(Retirement, RemovesVerifiedFilesThenTheEntryAndItsShortcuts) {
  // Two ways for a file to survive: this one is listed but its digest no longer matches, and
  // notes.txt is not listed at all. Neither may stop the rest of the removal.
  test::write_file(install / "locales" / "ru.pak", "changed by the player");
  test::write_file(install / "notes.txt", "the player's own file");
  const std::string profile_before = test::read_file(profile / "settings.json");
  // Without confirmation the answer is false, and the empty call log shows that not even discovery
  // was started.
  EXPECT_EQ(retire_legacy_launcher(data, false, options), false);
  EXPECT_EQ(files_left(), kFiles);
  EXPECT_EQ(calls(), "");

  ASSERT_EQ(retire(), true);
  // Since ru.pak stays, its locales folder stays too, while en-US.pak beside it is gone.
  EXPECT_EQ(files_left(), std::vector<std::string>{"locales/ru.pak"});
  EXPECT_TRUE(fs::exists(install / "notes.txt"));
  EXPECT_FALSE(fs::exists(install / "resources"));  // emptied folders go, others stay
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(test::read_file(profile / "settings.json"), profile_before);
  EXPECT_FALSE(read_registry().contains(kOldKey));
  EXPECT_TRUE(read_registry().contains(std::string(kOwnUninstallKey)));
  EXPECT_FALSE(fs::exists(tools / "Desktop" / "MIRVAL Launcher.lnk"));
  EXPECT_TRUE(fs::exists(tools / "Programs" / "MIRVAL Launcher.lnk"));
  // The finish call: the script's one text, the values only in its variables.
  const std::string log = calls();
  EXPECT_NE(log.find("[-NoProfile]\n[-NonInteractive]\n[-Command]\n[" + std::string(retirement_script()) + "]\n"),
            std::string::npos);
  EXPECT_NE(log.find("MIRVAL_RETIRE_ACTION=finish\nMIRVAL_LEGACY_KEY=" + kOldKey + "\nMIRVAL_LEGACY_VALUE=" +
                     uninstall_string + "\nMIRVAL_LEGACY_EXE=" + (install / "MIRVAL Launcher.exe").string() + "\n"),
            std::string::npos)
      << log;
  // Nothing is offered any more.
  EXPECT_EQ(probe_legacy_retirement(data, options), false);
}

TEST_F(Retirement, TheScriptIsOneTextWhateverThePaths) {
  test::TempDir odd;
  // The quote, the command substitution, the backticks and the semicolon would each change the
  // meaning of a script into which the path had been pasted.
  install_at(odd / "it's $(rm -rf x) `here` and; there");
  ASSERT_EQ(retire(), true);
  EXPECT_EQ(files_left(), std::vector<std::string>{});
  const std::string log = calls();
  // The script has to be the last argument, with the working directory logged right after it; a
  // path passed as a further argument would break this match.
  EXPECT_NE(log.find("[" + std::string(retirement_script()) + "]\ncwd"), std::string::npos);
  EXPECT_NE(log.find("MIRVAL_LEGACY_EXE=" + (install / "MIRVAL Launcher.exe").string() + "\n"), std::string::npos);
  EXPECT_EQ(retirement_script().find("it's"), std::string_view::npos);
}

// Overlap counts in both directions: the installation may neither lie within a protected folder
// nor contain one. The cases run in sequence on one fixture without a reset, and each begins with
// its own install_at().
TEST_F(Retirement, FoldersThatOverlapAreProtected) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Empty means that the folders do not overlap and the removal must succeed.
    std::optional<std::string_view> text;
  };
  const std::vector<Case> cases = {
      {"the profile itself", [&] { install_at(profile); }, kOverlap},
      {"inside the profile", [&] { install_at(profile / "app"); }, kOverlap},
      {"holding the profile", [&] { install_at(root / "appdata"); }, kOverlap},
      {"inside the data folder", [&] { install_at(data / "old"); }, kOverlap},
      {"holding the data folder", [&] { install_at(root / "local"); }, kOverlap},
      {"holding this launcher",
       [&] {
         // Comes first because it sets `install`, which the next line uses. It also registers the
         // former `korund`, so InstallLocation is replaced and written again below.
         install_at(root / "x" / "game");
         korund = install / "korund";
         test::write_file(korund / "brightgate", "this launcher");
         options.own_executable = korund / "brightgate";
         registry[std::string(kOwnUninstallKey)]["InstallLocation"] = korund.string();
         write_registry();
       },
       kOverlap},
      {"beside this launcher by name only",
       [&] {
         install_at(root / "x" / "game");
         // "game2" begins with the text "game" but is a sibling folder. A comparison of plain
         // string prefixes would report an overlap here; only one that goes by whole path
         // components lets the removal through.
         korund = root / "x" / "game2";
         test::write_file(korund / "brightgate", "this launcher");
         options.own_executable = korund / "brightgate";
         registry[std::string(kOwnUninstallKey)]["InstallLocation"] = korund.string();
         write_registry();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto result = retire();
    if (c.text) {
      EXPECT_EQ(result.error(), *c.text);
      // The refusal has to come before the first deletion, so the full list of files is still
      // expected.
      EXPECT_EQ(files_left(), kFiles);
      EXPECT_TRUE(read_registry().contains(kOldKey));
    } else {
      EXPECT_EQ(result, true);
    }
  }
}

TEST_F(Retirement, FilesThatAreNotTheVerifiedOnesStay) {
  // Behind a link: a locales folder that leads elsewhere is never entered.
  const fs::path elsewhere = root / "elsewhere";
  // The files keep their names and their matching content, so nothing but the link in their path
  // can save them from deletion.
  fs::rename(install / "locales", elsewhere);
  fs::create_directory_symlink(elsewhere, install / "locales");
  // Over the size cap: left without reading it.
  {
    const fs::path big = install / "resources" / "app.asar";
    // One byte past the limit, the smallest size that must be skipped; resizing spares the test
    // from writing that much data itself.
    fs::resize_file(big, kMaxLegacyFileBytes + 1);
  }
  // Files left behind do not turn the result into a failure: the retirement still completes and
  // reports true.
  ASSERT_EQ(retire(), true);
  EXPECT_TRUE(fs::exists(elsewhere / "ru.pak"));
  EXPECT_TRUE(fs::exists(elsewhere / "en-US.pak"));
  EXPECT_EQ(fs::file_size(install / "resources" / "app.asar"), kMaxLegacyFileBytes + 1);
  EXPECT_FALSE(fs::exists(install / "icudtl.dat"));
}

// A removal may start with the verified executable, or resume without it when a journal names this
// installation. The cases break that pairing, and each expects the check and the removal to refuse
// with the same text.
TEST_F(Retirement, TheExecutableAndTheJournalMustBelongTogether) {
  const std::string expected = sha256_hex(install.string());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view text;
    // Whether a journal is on disk after the refusal: one that was there before must stay, and a
    // refused run must not create one.
    bool journal_kept;
  };
  const std::vector<Case> cases = {
      {"another build's executable", [&] { test::write_file(install / "MIRVAL Launcher.exe", "1.6.0"); },
       kNotVerifiedBuild, false},
      {"no executable and no journal", [&] { fs::remove(install / "MIRVAL Launcher.exe"); }, kNotVerifiedBuild, false},
      {"no executable, a journal with a line end",
       [&] {
         fs::remove(install / "MIRVAL Launcher.exe");
         test::write_file(journal(), expected + "\r\n");
       },
       kNotVerifiedBuild, true},
      {"no executable, the journal a link",
       [&] {
         fs::remove(install / "MIRVAL Launcher.exe");
         test::write_file(root / "real-journal", expected);
         fs::create_symlink(root / "real-journal", journal());
       },
       "Недопустимый журнал удаления Electron", true},
      {"a journal of another installation", [&] { test::write_file(journal(), std::string(64, 'b')); },
       "Журнал удаления относится к другой установке Electron", true},
      {"a journal that is a link",
       [&] {
         test::write_file(root / "real-journal", expected);
         fs::create_symlink(root / "real-journal", journal());
       },
       "Журнал удаления относится к другой установке Electron", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir fresh;
    install_at(fresh / "MIRVAL Launcher");
    // The data folder is shared by all the cases, so a journal kept by the previous one would
    // otherwise decide this one.
    fs::remove(journal());
    c.arrange();
    // Taken after the arrangement, since some cases delete the executable themselves; only losses
    // caused by the refused run should show.
    const auto before = files_left();
    // The check before the offer foresees the refusal.
    EXPECT_EQ(check_legacy_retirement(data, options), std::unexpected(std::string(c.text)));
    EXPECT_EQ(retire().error(), c.text);
    EXPECT_EQ(files_left(), before);
    // Looks at the entry itself without following it, so a journal that is a link counts as
    // present whatever its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(journal())), c.journal_kept);
    EXPECT_TRUE(read_registry().contains(kOldKey));
  }
  // A leftover ".new" from an interrupted write is replaced.
  test::TempDir fresh;
  install_at(fresh / "MIRVAL Launcher");
  fs::remove(journal());
  test::write_file(data / kRetirementJournalNewName, "half");
  EXPECT_EQ(retire(), true);
  EXPECT_FALSE(fs::exists(data / kRetirementJournalNewName));
  EXPECT_FALSE(fs::exists(journal()));
}

// Walks one installation through three runs: a deletion fails, then the finish step fails, then
// nothing does. The journal has to outlive both failures, because after the first run the
// executable is gone and only the journal permits another.
TEST_F(Retirement, FailuresLeaveTheRegistryAndTheJournal) {
  const std::string registry_before = test::read_file(tools / "registry.json");
  // Makes the deletion of icudtl.dat fail with an I/O error. The executable is deleted before it,
  // so the run stops halfway.
  platform::fault::inject(platform::fault::Op::Unlink, EIO, 1, "icudtl.dat");
  EXPECT_FALSE(retire());
  platform::fault::clear();
  EXPECT_EQ(test::read_file(tools / "registry.json"), registry_before);
  EXPECT_EQ(test::read_file(journal()), sha256_hex(install.string()));
  EXPECT_FALSE(fs::exists(install / "MIRVAL Launcher.exe"));

  test::write_file(tools / "finish.fail", "");
  EXPECT_EQ(retire().error(), "Не удалось обработать регистрацию или ярлыки Electron");
  EXPECT_EQ(test::read_file(tools / "registry.json"), registry_before);
  EXPECT_TRUE(fs::exists(journal()));
  // The second run got through all the files before the finish step failed, so what remains is
  // only the registration, the shortcuts and the journal.
  EXPECT_EQ(files_left(), std::vector<std::string>{});

  fs::remove(tools / "finish.fail");
  // With no files left to delete, the run must still carry out the finish step and then drop the
  // journal.
  EXPECT_EQ(retire(), true);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(read_registry().contains(kOldKey));
}

// Replaces a file between its check and its deletion. The run must fail without removing the
// replacement, and the registration and journal must remain so that it can be repeated.
TEST_F(Retirement, AFileSwappedAfterItsCheckIsNotDeleted) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "another file");
    test::TempDir fresh;
    install_at(fresh / "MIRVAL Launcher");
    fs::remove(journal());
    const std::string registry_before = test::read_file(tools / "registry.json");
    const fs::path target = install / "icudtl.dat";
    bool swapped = false;
    platform::fault::set_race_hook([&](std::string_view point) {
      // The executable goes first; the next deletion is icudtl.dat's.
      if (point != "retirement.before_delete" || swapped || fs::exists(install / "MIRVAL Launcher.exe")) return;
      swapped = true;
      fs::remove(target);
      if (link) {
        fs::create_symlink(root / "outside", target);
      } else {
        // The content is identical to the original, so its digest would still match. The refusal
        // therefore has to rest on the file being a different one, not on what it contains.
        test::write_file(target, "content of icudtl.dat");
      }
    });
    EXPECT_FALSE(retire());
    // The hook refers to variables of this loop pass, so it must be removed before they go out of
    // scope.
    platform::fault::set_race_hook({});
    // "outside" is never created, so the link leads nowhere; a check that followed it would report
    // the target as missing even though the link survived.
    EXPECT_TRUE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(test::read_file(tools / "registry.json"), registry_before);
    EXPECT_TRUE(fs::exists(journal()));
  }
}

// Kills the process at four successive stages, from the written journal to just before the finish
// step, and expects one further run to complete the work from each of them.
TEST_F(Retirement, AnInterruptedRetirementIsCompletedByTheNextConfirmedRun) {
  for (const char* point : {"retirement.journal_written", "retirement.executable_deleted", "retirement.file_deleted",
                            "retirement.before_finish"}) {
    SCOPED_TRACE(point);
    test::TempDir fresh;
    install_at(fresh / "MIRVAL Launcher");
    fs::remove(journal());
    const std::string registry_before = test::read_file(tools / "registry.json");
    // The run to be killed happens in a child process, so the test itself survives to inspect the
    // folders that the child left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the child arms the kill point. If the point is never reached, the child leaves through
    // _exit(), which skips destructors and so keeps it from deleting temporary folders the parent
    // still needs.
    if (child == 0) {
      platform::fault::arm_kill_point(point);
      (void)retire();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(mirval::test::reap_within(child, status));
    // A normal exit would mean the run never got to the named point, and the checks below would
    // then prove nothing about an interruption.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Holds even for the last point, where the files are already deleted: the registration is
    // touched only by the finish step, so until then the older launcher can still be discovered.
    EXPECT_EQ(test::read_file(tools / "registry.json"), registry_before);
    EXPECT_EQ(test::read_file(journal()), sha256_hex(install.string()));

    EXPECT_EQ(retire(), true);
    EXPECT_EQ(files_left(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(read_registry().contains(kOldKey));
  }
}

}  // namespace
}  // namespace mirval::retirement
