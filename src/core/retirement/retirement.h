#pragma once

// Retirement of the older Electron launcher once its data has moved: discovery of a
// removable installation (this launcher registered and running from its registered place,
// the older build 1.5.5 registered, the import recorded), and removal of its verified
// program files, then of its uninstall entry and the shortcuts that still lead to it. The
// older profile is never touched.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/retirement/legacy_files.h"

namespace mirval::retirement {

struct RetirementCandidate {
  std::filesystem::path install_dir;
  std::string uninstall_string;  // the registry value as read
  bool operator==(const RetirementCandidate&) const = default;
};

// What retirement reaches outside the data folder; the defaults are the real ones.
struct RetirementOptions {
  std::vector<std::string> args{};                        // this process's command line
  std::optional<std::filesystem::path> own_executable{};  // the running program when absent
  std::string_view inventory = builtin_inventory();
};

inline constexpr std::string_view kOwnUninstallKey =
    "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MIRVAL.KorundLauncher";
// The installed program's name in this launcher's "InstallLocation".
#ifdef _WIN32
inline constexpr std::string_view kInstalledLauncherName = "brightgate.exe";
#else
inline constexpr std::string_view kInstalledLauncherName = "brightgate";
#endif

// The PowerShell script, one constant text: every value reaches it through a variable.
std::string_view retirement_script();

// Runs the script with the action ("discover" or "finish"); its standard output.
std::expected<std::string, std::string> run_retirement_script(std::string_view action,
                                                              const std::string& expected_uninstall_string,
                                                              const std::string& legacy_exe);

std::expected<std::optional<RetirementCandidate>, std::string> discover_legacy_retirement(
    const std::filesystem::path& data_folder, const RetirementOptions& options = {});

// Whether the removal can be offered.
std::expected<bool, std::string> probe_legacy_retirement(const std::filesystem::path& data_folder,
                                                         const RetirementOptions& options = {});

// Whether a removal found now would get past its check of the older executable against
// the inventory: true when it would, false when there is no installation to remove, or the
// text the removal would fail with (a build that is not the verified one, among others).
// Reads only; the offer is made only after it said true.
std::expected<bool, std::string> check_legacy_retirement(const std::filesystem::path& data_folder,
                                                         const RetirementOptions& options = {});

// Removes the older installation when `confirmed`: true when removed, false when nothing
// was to remove (or not confirmed).
std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path& data_folder, bool confirmed,
                                                        const RetirementOptions& options = {});

}  // namespace mirval::retirement
