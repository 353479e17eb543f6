/*
 * Finds an older Electron installation that may be removed, and removes it on confirmation.
 * Everything starts with discover_legacy_retirement, which tests the migration state in the data
 * folder, asks a PowerShell script for the registered installations and yields a candidate or
 * nothing. The probe reports only whether there is one, the check also compares the older
 * executable with the inventory, and the removal deletes files, then the registration, then
 * folders and journal. No result is kept between calls, so each entry point discovers afresh.
 * Failures travel upwards as display text in std::unexpected, while "nothing to do" is an ordinary
 * value.
 */
#include "core/retirement/retirement.h"

#include <algorithm>
#include <system_error>

#include "core/common/text_failure.h"
#include "core/common/unicode.h"
#include "core/migration/legacy_install.h"
#include "core/migration/migration_files.h"
#include "platform/captured_run.h"
#include "platform/executable_path.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval::retirement {
namespace {

namespace fs = std::filesystem;

#include "retirement_script.inc"

// The limit is inclusive and counted in bytes: 32768 bytes of output are accepted, 32769 make the
// run fail.
constexpr std::size_t kMaxScriptOutput = 32'768;

// The older uninstall key as PowerShell names it: its first "HKCU\" becomes "HKCU:\".
std::string legacy_key_path() {
  // PowerShell addresses the registry as a drive, which needs the colon: "HKCU\Software" becomes
  // "HKCU:\Software". A key with another beginning is passed on unchanged.
  std::string key(migration::kLegacyUninstallKey);
  if (key.starts_with("HKCU\\")) key.replace(0, 5, "HKCU:\\");
  return key;
}

// Empty text counts as white space too, so a script that printed nothing and one that printed only
// line ends are treated alike.
bool only_white_space(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The output's lines: a final line end allowed, a CR before each LF removed.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> lines;
  // Only one final line end is dropped, so a further blank line stays and counts. "a\r\nb\r\n"
  // gives "a" and "b", while "a\r\nb\r\n\r\n" gives a third, empty line. Empty text gives one
  // empty line.
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  for (;;) {
    const std::size_t end = text.find('\n');
    // Without a further LF, end is npos and substr takes all the rest, which becomes the last
    // line.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// True when `inner` is `outer` or lies below it, compared by whole path components.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps "/a/bc" from counting as below "/a/b", which a plain string prefix
  // would do. Equal paths count as within. The comparison is purely textual, so callers pass both
  // paths in resolved form.
  auto at = inner.begin();
  for (const fs::path& component : outer) {
    if (at == inner.end() || *at != component) return false;
    ++at;
  }
  return true;
}

std::expected<fs::path, std::string> resolved(const fs::path& path) {
  auto final_path = platform::canonical_path(path);
  if (!final_path) return fail(platform::io_error_text(final_path.error()));
  return *final_path;
}

// A path given in the options wins over the platform's answer; it is returned unresolved, and the
// callers resolve it before comparing.
std::expected<fs::path, std::string> own_executable(const RetirementOptions& options) {
  if (options.own_executable) return *options.own_executable;
  auto own = platform::current_executable_path();
  if (!own) return fail(platform::io_error_text(own.error()));
  return *own;
}

}  // namespace

std::string_view retirement_script() { return {kScriptBytes, sizeof kScriptBytes}; }

std::expected<std::string, std::string> run_retirement_script(std::string_view action,
                                                              const std::string& expected_uninstall_string,
                                                              const std::string& legacy_exe) {
  auto powershell = migration::system_tool_path(migration::kPowerShellTool);
  if (!powershell) return std::unexpected(powershell.error());
  // The command text is the same for each run and the values travel beside it as variables, so
  // quotes or other special characters in a registry value cannot change what PowerShell parses.
  auto run = platform::run_captured(*powershell, {"-NoProfile", "-NonInteractive", "-Command", std::string(retirement_script())},
                                    kMaxScriptOutput,
                                    {{"MIRVAL_RETIRE_ACTION", std::string(action)},
                                     {"MIRVAL_LEGACY_KEY", legacy_key_path()},
                                     {"MIRVAL_LEGACY_VALUE", expected_uninstall_string},
                                     {"MIRVAL_LEGACY_EXE", legacy_exe}});
  if (!run) return fail(platform::io_error_text(run.error()));
  if (run->exit_status != 0 || run->output.size() > kMaxScriptOutput) {
    return fail("Не удалось обработать регистрацию или ярлыки Electron");
  }
  // The output is later split into paths and texts that are handled as UTF-8, so other bytes are
  // refused here.
  if (!is_valid_utf8(run->output)) return fail("Не удалось прочитать регистрацию Electron");
  return std::move(run->output);
}

std::expected<std::optional<RetirementCandidate>, std::string> discover_legacy_retirement(
    const fs::path& data_folder, const RetirementOptions& options) {
  // A preview run stops before it reads the data folder or starts PowerShell. The argument must
  // match whole, at whatever position.
  if (std::ranges::find(options.args, std::string_view("--ui-preview")) != options.args.end()) return std::nullopt;
  std::error_code error;
  const bool pending = fs::exists(fs::status(data_folder / migration::kMigrationPendingName, error));
  // An absent marker may also be reported through the error code, so that one code is let through.
  // Other errors fail the call, because they leave open whether a migration is still pending.
  if (error && error != std::errc::no_such_file_or_directory) return fail(error.message());
  if (pending) return std::nullopt;
  auto done = migration::check_migration_done(data_folder);
  if (!done) return std::unexpected(done.error());
  // Both conditions are needed: no pending marker, and a migration recorded as done. Until then
  // the older installation may still be the source of the data.
  if (!*done) return std::nullopt;

  auto output = run_retirement_script("discover", "", "");
  if (!output) return std::unexpected(output.error());
  if (only_white_space(*output)) return std::nullopt;
  const std::vector<std::string> lines = output_lines(*output);
  if (lines.size() != 2) return fail("Не удалось прочитать установки лаунчеров");

  // Only the registered installation of this launcher retires the older one.
  const fs::path installed = fs::path(lines[0]) / kInstalledLauncherName;
  // This must come before resolving, since the resolved path no longer shows that a link was on
  // the way.
  if (auto checked = migration::check_no_links(installed); !checked) return std::unexpected(checked.error());
  auto own = own_executable(options);
  if (!own) return std::unexpected(own.error());
  auto own_final = resolved(*own);
  if (!own_final) return std::unexpected(own_final.error());
  auto installed_final = resolved(installed);
  if (!installed_final) return std::unexpected(installed_final.error());
  // Both sides are resolved, so two spellings of one file compare equal. A copy started from
  // elsewhere gets "nothing to do", not an error.
  if (*own_final != *installed_final) return std::nullopt;

  auto install_dir = migration::parse_legacy_uninstall_string(lines[1]);
  if (!install_dir) return std::unexpected(install_dir.error());
  // The uninstall string is kept as read beside the folder parsed from it, because the "finish"
  // action is later given that exact value.
  return RetirementCandidate{*install_dir, lines[1]};
}

std::expected<bool, std::string> probe_legacy_retirement(const fs::path& data_folder,
                                                         const RetirementOptions& options) {
  auto candidate = discover_legacy_retirement(data_folder, options);
  if (!candidate) return std::unexpected(candidate.error());
  return candidate->has_value();
}

std::expected<bool, std::string> check_legacy_retirement(const fs::path& data_folder,
                                                         const RetirementOptions& options) {
  auto candidate = discover_legacy_retirement(data_folder, options);
  if (!candidate) return std::unexpected(candidate.error());
  if (!*candidate) return false;
  auto install_final = resolved((*candidate)->install_dir);
  if (!install_final) return std::unexpected(install_final.error());
  auto data_final = resolved(data_folder);
  if (!data_final) return std::unexpected(data_final.error());
  // The resolved folders are handed over, as in the removal, so that both judge the same
  // installation and the same journal.
  if (auto checked = check_legacy_files(*install_final, *data_final, options.inventory); !checked) {
    return std::unexpected(checked.error());
  }
  return true;
}

std::expected<bool, std::string> retire_legacy_launcher(const fs::path& data_folder, bool confirmed,
                                                        const RetirementOptions& options) {
  // Without confirmation nothing is read or run at all.
  if (!confirmed) return false;
  // Discovery is repeated because registration or migration state may have changed since the offer
  // was made.
  auto candidate = discover_legacy_retirement(data_folder, options);
  if (!candidate) return std::unexpected(candidate.error());
  if (!*candidate) return false;
  const fs::path& install_dir = (*candidate)->install_dir;
  auto profile = migration::legacy_profile_dir();
  if (!profile) return std::unexpected(profile.error());
  // The paths are checked for links in their original form, before the resolving below would hide
  // them.
  for (const fs::path* path : std::initializer_list<const fs::path*>{&install_dir, &*profile, &data_folder}) {
    if (auto checked = migration::check_no_links(*path); !checked) return std::unexpected(checked.error());
  }
  auto install_final = resolved(install_dir);
  if (!install_final) return std::unexpected(install_final.error());
  auto profile_final = resolved(*profile);
  if (!profile_final) return std::unexpected(profile_final.error());
  auto data_final = resolved(data_folder);
  if (!data_final) return std::unexpected(data_final.error());
  auto own = own_executable(options);
  if (!own) return std::unexpected(own.error());
  auto own_final = resolved(*own);
  if (!own_final) return std::unexpected(own_final.error());

  const fs::path& root = *install_final;
  // The first test refuses a file system root, whose parent is itself. Profile and data are tested
  // in both directions: with root "/opt/old", data in "/opt/old/data" is refused, and so is data
  // in "/opt". The own executable is a file, so no folder can lie below it and one direction is
  // enough.
  if (root.parent_path() == root || within(root, *profile_final) || within(*profile_final, root) ||
      within(root, *data_final) || within(*data_final, root) || within(*own_final, root)) {
    return fail("Каталог Electron пересекается с защищённой папкой");
  }

  // Files go before the registration. If this fails or the run ends early, the uninstall entry has
  // not been touched, so a later call can find the installation again.
  if (auto deleted = delete_legacy_files(root, *data_final, options.inventory); !deleted) {
    return std::unexpected(deleted.error());
  }
  platform::fault::kill_point("retirement.before_finish");
  // The path is built from the folder as the uninstall string names it, not from the resolved
  // root.
  auto finished = run_retirement_script("finish", (*candidate)->uninstall_string,
                                        (install_dir / kLegacyExecutable).string());
  if (!finished) return std::unexpected(finished.error());
  // Reached only once "finish" succeeded. Leftover folders do not change the result, and the
  // journal goes last, so that an earlier failure leaves it for the next attempt.
  remove_legacy_folders(root, options.inventory);
  (void)platform::remove_file(*data_final / kRetirementJournalName);
  return true;
}

}  // namespace mirval::retirement
