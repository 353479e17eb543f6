// The migration bridge over a stand-in older installation whose runtime is Node with our
// Electron shim: what is copied, how the runtime is started and ended, what its exit means,
// and a full run handing the stand-in's data to the real brightgate in receiver mode.
#include "core/migration/migration_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/migration/legacy_bundle.h"
#include "core/migration/migration_files.h"
#include "core/migration/startup_migration.h"
#include "core/accounts/accounts_storage.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "support/legacy_stand_in.h"
#include "support/scoped_variables.h"
#include "support/temp_dir.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by exits 11, 13 and 1 and by death through a signal. The tests compare it as a whole
// string, so a change of wording in the bridge must be made here too.
constexpr std::string_view kNotFinished =
    "Перенос Electron не завершён. Исходный профиль сохранён; повторите запуск Korund";
constexpr std::string_view kLinkRefused = "Перенос через ссылки и junction не поддерживается";

class Bridge : public ::testing::Test {
 protected:
  // The environment belongs to the whole process and is inherited by the programs the bridge
  // starts, so these values redirect them into the temporary folder as well. LOCALAPPDATA has to
  // stay the parent of data(), because one script below builds the data folder's path from that
  // variable.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (temp / "local").c_str(), 1);
    ::setenv("HOME", (temp / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Tests list this folder directly, and directory_iterator throws when the folder is absent.
    fs::create_directories(data());
  }
  fs::path data() const { return temp / "local" / "MIRVAL-Korund-Prototype"; }
  LegacyInstall install() const { return {legacy.exe, legacy.profile}; }
  // The runtime folder filled by a bridge run that is left in place.
  fs::path runtime() const { return temp / "runtime"; }
  // Calls the bridge without prepare_migration_runtime, which names its own folder and removes it
  // afterwards. Here the folder belongs to the test, so the copied files can be inspected after
  // the runtime has ended.
  std::expected<void, std::string> run_in_place(const BridgeOptions& options = {.launcher = MIRVAL_BRIGHTGATE}) {
    fs::create_directories(runtime());
    return run_migration_bridge(runtime(), legacy.exe, legacy.install_dir, legacy.profile, options);
  }
  // The shim's records of one kind.
  std::vector<nlohmann::json> calls(std::string_view name) const {
    // Keeps the order in which the shim wrote its lines. A line that is not JSON makes parse
    // throw, which fails the test instead of being skipped.
    std::vector<nlohmann::json> found;
    for (const std::string& line : legacy.calls()) {
      auto call = nlohmann::json::parse(line);
      if (call["call"] == name) found.push_back(call);
    }
    return found;
  }
  // Replaces the older executable by a script of `body`.
  void script_exe(const std::string& body) const {
    // The script must be made executable, since the bridge runs a copy of this file and the copy
    // keeps the permission bits. Each call replaces the whole file, so a test can change the
    // behaviour between runs.
    test::write_file(legacy.exe, "#!/bin/sh\n" + body + "\n");
    fs::permissions(legacy.exe, fs::perms::owner_all);
  }
  // Returns names without their folder, sorted because directory iteration has no fixed order. The
  // expected lists in the tests therefore have to be in sorted order too.
  std::vector<fs::path> data_entries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(data())) entries.push_back(entry.path().filename());
    std::ranges::sort(entries);
    return entries;
  }

  test::TempDir temp;
  test::LegacyStandIn legacy{temp.path()};
};

TEST_F(Bridge, CopiesTheRuntimeAndWritesTheScriptsUnchanged) {
  // Sets the mode to 0705, an unusual value that a copy created with ordinary default permissions
  // would not have. Equality further down therefore shows that the bits were carried over.
  fs::permissions(legacy.exe, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const auto mode = fs::status(legacy.exe).permissions();
  // A launcher that does not exist: the bridge ends with 11 and the folder stays for a look.
  EXPECT_EQ(run_in_place({.launcher = temp / "missing"}).error(), kNotFinished);

  EXPECT_EQ(test::read_file(runtime() / "electron-migration.exe"), test::read_file(legacy.exe));
  EXPECT_EQ(fs::status(runtime() / "electron-migration.exe").permissions(), mode);
  std::vector<std::string> copied;
  for (std::string_view name : kRuntimeFiles) {
    if (fs::exists(runtime() / name)) copied.emplace_back(name);
  }
  EXPECT_EQ(copied, (std::vector<std::string>{"icudtl.dat", "resources.pak", "vk_swiftshader_icd.json"}));
  EXPECT_EQ(test::read_file(runtime() / "icudtl.dat"), "runtime file icudtl.dat");
  std::vector<std::string> locales;
  for (const auto& entry : fs::directory_iterator(runtime() / "locales")) locales.push_back(entry.path().filename());
  std::ranges::sort(locales);
  EXPECT_EQ(locales, (std::vector<std::string>{"en-US.pak", "ru.pak"}));

  const fs::path app = runtime() / "resources" / "app";
  EXPECT_EQ(test::read_file(app / "package.json"), R"({"name":"mirval-launcher","version":"1.0.0","main":"main.js"})");
  EXPECT_EQ(test::read_file(app / "main.js"), "require('./bridge').runFromCli();");
  const std::string script = test::read_file(app / "bridge.js");
  EXPECT_EQ(script, test::read_file(MIRVAL_BRIDGE_SOURCE));
  // Checks the line ending on a known line first. A blank line in CRLF text reads \r\n\r\n, so two
  // adjacent line feeds can come only from a line that lost its carriage return.
  EXPECT_NE(script.find("'use strict';\r\n"), std::string::npos);
  EXPECT_EQ(script.find("\n\n"), std::string::npos);  // every line ends in CRLF
  EXPECT_EQ(calls("BrowserWindow").size(), 0u);
}

TEST_F(Bridge, CopyingRefusesFoldersAndLinks) {
  using Stand = test::LegacyStandIn;
  // One way to spoil an installation and the refusal it must give. An empty text means that the
  // run has to fail but its wording is not fixed by this test.
  struct Case {
    const char* name;
    std::function<void(const Stand&)> arrange;
    std::string_view text;
  };
  // The link targets really exist and hold usable content. A bridge that followed the links would
  // therefore succeed in copying, and the refusal can come only from their being links.
  const fs::path elsewhere = temp / "elsewhere";
  test::write_file(elsewhere / "icudtl.dat", "linked");
  fs::create_directories(elsewhere / "locales");
  const std::vector<Case> cases = {
      {"a runtime file is a folder", [](const Stand& s) { fs::create_directory(s.install_dir / "ffmpeg.dll"); },
       "Неполный Electron runtime"},
      {"a runtime file is a link",
       [&](const Stand& s) {
         fs::remove(s.install_dir / "icudtl.dat");
         fs::create_symlink(elsewhere / "icudtl.dat", s.install_dir / "icudtl.dat");
       },
       kLinkRefused},
      {"locales is a link",
       [&](const Stand& s) {
         fs::remove_all(s.install_dir / "locales");
         fs::create_directory_symlink(elsewhere / "locales", s.install_dir / "locales");
       },
       kLinkRefused},
      {"locales is missing", [](const Stand& s) { fs::remove_all(s.install_dir / "locales"); }, ""},
      {"the executable is missing", [](const Stand& s) { fs::remove(s.exe); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    const Stand stand_in(root.path());
    c.arrange(stand_in);
    const fs::path folder = root / "runtime";
    fs::create_directories(folder);
    auto result = run_migration_bridge(folder, stand_in.exe, stand_in.install_dir, stand_in.profile,
                                       {.launcher = MIRVAL_BRIGHTGATE});
    // Has to be an ASSERT, because reading error() from a successful result below would be
    // undefined.
    ASSERT_FALSE(result);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error(), c.text);
    }
    EXPECT_TRUE(stand_in.calls().empty());  // never started
  }
}

TEST_F(Bridge, StartsTheRuntimeWithFourArgumentsAndNothingElse) {
  // Put back at the end: the tests after this one start Node themselves (the system tools'
  // stand-in).
  test::ScopedVariables variables;
  variables.set("NODE_OPTIONS", "--require=/nonexistent/preload.js");  // would stop Node at once
  variables.set("ELECTRON_RUN_AS_NODE", "1");
  variables.set("ELECTRON_ENABLE_LOGGING", "1");
  // A launcher that is not there ends the bridge early, after the runtime recorded its start.
  const fs::path launcher = temp / "missing";
  ASSERT_EQ(run_in_place({.launcher = launcher}).error(), kNotFinished);
  auto start = calls("start");
  ASSERT_EQ(start.size(), 1u);
  // The comparison fixes the number of arguments, their order and the first three values. The
  // fourth holds a random nonce, so it is copied from the record itself and checked separately
  // below.
  EXPECT_EQ(start[0]["args"], nlohmann::json::array({
                                  "--korund-launcher=" + launcher.string(),
                                  "--legacy-profile=" + legacy.profile.string(),
                                  "--legacy-origin=" + (legacy.install_dir / "resources/app.asar/src/index.html").string(),
                                  start[0]["args"][3].get<std::string>(),
                              }));
  const std::string nonce_arg = start[0]["args"][3];
  ASSERT_TRUE(nonce_arg.starts_with("--migration-nonce="));
  // 18 is the length of "--migration-nonce=", so the rest is the bare value: 64 lower-case
  // hexadecimal digits.
  const std::string nonce = nonce_arg.substr(18);
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // All three variables were set in this process above, yet the record must show null for them:
  // the bridge has to drop them from the environment it hands to the runtime.
  EXPECT_EQ(start[0]["env"], nlohmann::json::parse(
                                 R"({"ELECTRON_RUN_AS_NODE":null,"NODE_OPTIONS":null,"ELECTRON_ENABLE_LOGGING":null})"));
  EXPECT_EQ(start[0]["streams"], nlohmann::json::parse(R"(["/dev/null","/dev/null","/dev/null"])"));
}

TEST_F(Bridge, ExitCodesAndAKillGiveTheirTexts) {
  // Pins the defaults here because the test of a hanging runtime passes its own shorter limit and
  // would not notice a change.
  EXPECT_EQ(BridgeOptions{}.time_limit, 60s);
  EXPECT_EQ(kBridgePollInterval, 100ms);
  struct Case {
    std::string body;
    std::optional<std::string_view> text;  // none: success
  };
  // Only 12 has a text of its own; the other failing codes fall back to the general one. The last
  // case kills its own shell, so the run ends by a signal and there is no exit code to read.
  const std::vector<Case> cases = {
      {"exit 0", std::nullopt},
      {"exit 11", kNotFinished},
      {"exit 12", "Закройте старый Electron-лаунчер и повторите перенос"},
      {"exit 13", kNotFinished},
      {"exit 1", kNotFinished},
      {"kill -9 $$", kNotFinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script_exe(c.body);
    // Exit 0 alone counts as success, although these scripts store no bundle. That a bundle really
    // arrived is checked later by the start-up migration, not by this call.
    auto result = prepare_migration_runtime(data(), install(), {.launcher = MIRVAL_BRIGHTGATE});
    if (c.text) {
      EXPECT_EQ(result.error(), *c.text);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_TRUE(data_entries().empty());  // the runtime folder is gone after every run
  }
}

TEST_F(Bridge, TheOlderLauncherRunningIsReported) {
  // This file makes the shim behave as if another instance were holding the lock, and the result
  // is the same text that exit 12 gives.
  test::write_file(legacy.shim_state / "instance.lock", "");
  EXPECT_EQ(prepare_migration_runtime(data(), install(), {.launcher = MIRVAL_BRIGHTGATE}).error(),
            "Закройте старый Electron-лаунчер и повторите перенос");
  EXPECT_FALSE(fs::exists(data() / "migration.pending"));
}

// Whether any process's command line names `text`.
bool process_naming(const std::string& text) {
  // Processes may end while /proc is being walked, so the folder check uses the error_code form
  // and does not throw. Arguments in cmdline are separated by zero bytes, hence the searched text
  // must lie within a single argument, as a path prefix does.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (!entry.is_directory(error)) continue;
    const std::string cmdline = test::read_file(entry.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Bridge, AHangingRuntimeIsKilledPastTheLimit) {
  ::setenv("MIRVAL_ELECTRON_SHIM_MODE", "hang", 1);
  // The steady clock is used because a change of the system time must not affect the measured
  // span.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(prepare_migration_runtime(data(), install(), {.launcher = MIRVAL_BRIGHTGATE, .time_limit = 1500ms}).error(),
            "Превышено время переноса. Исходный профиль сохранён; повторите запуск Korund");
  // Shows that the call waited for the limit and did not fail early for another reason. There is
  // no upper bound, which would make the test depend on the load of the machine.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
  // Killed and collected, whatever it had got to: no process runs from the runtime folder.
  EXPECT_FALSE(process_naming((data() / "migration-runtime-").string()));
  EXPECT_TRUE(data_entries().empty());
}

// The runtime folders of killed starts: the bridge recorded in one is ended when that very
// process still runs. A record whose id names a process of another start (as when the id has
// been given to a later process), a record cut short, and a record in a folder reached
// through a link end nothing.
TEST_F(Bridge, TheNextStartEndsOnlyTheBridgeRecordedByAKilledStart) {
  // The sleepers last 60 seconds, long enough to be still running at the checks unless something
  // ends them.
  auto sleeper = [] { return platform::spawn_process({"/bin/sleep", {"60"}, {}}); };
  auto bridge = sleeper();
  auto other = sleeper();
  auto linked = sleeper();
  ASSERT_TRUE(bridge && other && linked);
  // Writes the record in the form "<id> <start mark>" with a closing newline. The mark ties the id
  // to one particular start, which is what tells a process from a later one given the same id.
  auto record = [](const platform::Process& process) {
    auto identity = platform::process_identity(process.id());
    EXPECT_TRUE(identity);
    return identity ? fmt::format("{} {}\n", identity->id, identity->start_mark) : std::string();
  };
  test::write_file(data() / "migration-runtime-bridge" / "bridge-process", record(*bridge));
  // The id is that of a live process but the mark is not, so the two halves disagree. This folder
  // and the cut one both name the same process, and it survives only if both records are refused.
  test::write_file(data() / "migration-runtime-reused" / "bridge-process", fmt::format("{} other-boot:1\n", other->id()));
  const std::string whole = record(*other);
  // Drops just the final newline. Id and mark are still complete and correct, so this shows that a
  // record without its terminator is not acted on.
  test::write_file(data() / "migration-runtime-cut" / "bridge-process", whole.substr(0, whole.size() - 1));
  test::write_file(temp / "elsewhere" / "bridge-process", record(*linked));
  fs::create_directory_symlink(temp / "elsewhere", data() / "migration-runtime-link");

  remove_stale_migration_runtimes(data());
  // try_wait gives true while the process is still running and false once it has ended.
  EXPECT_EQ(bridge->try_wait(), false) << "the recorded bridge runs on";
  EXPECT_EQ(other->try_wait(), true);
  EXPECT_EQ(linked->try_wait(), true);
  // The folders with refused records are removed as well; a bad record protects the process, not
  // the folder. The link itself is left alone along with its target, and migration.lock remains
  // from the cleaning.
  EXPECT_EQ(data_entries(), (std::vector<fs::path>{"migration-runtime-link", "migration.lock"}));
  EXPECT_TRUE(fs::exists(temp / "elsewhere" / "bridge-process"));
  // These two were meant to survive, so the test has to end them itself.
  other->terminate_and_wait();
  linked->terminate_and_wait();
}

TEST_F(Bridge, TheRuntimeFolderStaysWhenTheDataFolderCannotBeResolved) {
  // The script moves the data folder away while the bridge waits for it, then exits with 0. The
  // error therefore comes from the step after a successful run, when the folder is resolved again
  // before cleaning.
  script_exe("mv \"$LOCALAPPDATA/MIRVAL-Korund-Prototype\" \"$LOCALAPPDATA/moved\"\nexit 0");
  EXPECT_EQ(prepare_migration_runtime(data(), install(), {.launcher = MIRVAL_BRIGHTGATE}).error(),
            "Недоступен каталог Korund");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp / "local" / "moved")) left.push_back(entry.path().filename());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_migration_runtime_name(left[0])) << left[0];
  // 18 is the length of "migration-runtime-" and 64 that of the nonce, giving a name of 82
  // characters.
  EXPECT_EQ(left[0].size(), 18u + 64u);
}

TEST_F(Bridge, RuntimeNames) {
  // The prefix is case-sensitive and needs at least one character after it. The suffix may be
  // shorter than a generated nonce: a single 0 is enough.
  EXPECT_FALSE(is_migration_runtime_name("migration-runtime-"));
  EXPECT_TRUE(is_migration_runtime_name("migration-runtime-0"));
  EXPECT_FALSE(is_migration_runtime_name("Migration-runtime-0"));
  auto nonce = make_migration_nonce();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 64u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*nonce, *make_migration_nonce());
}

TEST_F(Bridge, AFullRunHandsTheOlderDataToTheReceiver) {
  // Snapshot taken before the run, to be compared once the runtime and the receiver have both
  // finished.
  const auto before = legacy.contents();
  ASSERT_TRUE(prepare_migration_runtime(data(), install(), {.launcher = MIRVAL_BRIGHTGATE}));
  EXPECT_EQ(legacy.contents(), before);  // older profile and installation unchanged byte for byte
  EXPECT_EQ(data_entries(), (std::vector<fs::path>{"migration.lock", "migration.pending"}) );

  // The bridge run only leaves the bundle pending. Importing it into the account store is this
  // separate call, so the accounts can be checked only after it.
  auto imported = apply_pending_migration(data());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, PendingMigration(Imported{}));
  auto store = accounts::load_accounts_store(data() / "accounts");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->accounts.size(), 1u);
  EXPECT_EQ(store->accounts[0].login, "player");
  EXPECT_EQ(store->accounts[0].server, "26");
  EXPECT_EQ(store->default_server, "26");
  EXPECT_EQ(calls("session.closeAllConnections").size(), 1u);
  // at(0) throws when no exit was recorded, so a runtime that ended some other way fails the test.
  EXPECT_EQ(calls("app.exit").at(0)["code"], 0);
}

}  // namespace
}  // namespace mirval::migration
