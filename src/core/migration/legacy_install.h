#pragma once

// The older Electron launcher on this machine: its profile folder, the installation folder
// named by its uninstall entry, and the rule that none of these paths passes through a
// link. Nothing here writes into the older profile or installation.

#include <cstddef>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirval::migration {

inline constexpr std::string_view kLegacyProfileName = "mirval-launcher";
inline constexpr std::string_view kLegacyUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3f7c2a91-8e04-5b6d-b2c1-9d0e4a6f1c27";
inline constexpr std::string_view kLegacyUninstallerName = "Uninstall MIRVAL Launcher.exe";
inline constexpr std::string_view kLegacyExecutableName = "MIRVAL Launcher.exe";

struct LegacyInstall {
  std::filesystem::path exe;
  std::filesystem::path profile;
  bool operator==(const LegacyInstall&) const = default;
};

// "APPDATA" joined with "mirval-launcher"; "Недоступен APPDATA" when it is unset, empty or
// not an absolute path.
std::expected<std::filesystem::path, std::string> legacy_profile_dir();

// The installation folder from an "UninstallString": the first double-quoted part (blanks
// around the text and switches after it ignored) must be an absolute path ending in the
// older uninstaller's exact name.
std::expected<std::filesystem::path, std::string> parse_legacy_uninstall_string(std::string_view text);

// The tools, under the folder "SystemRoot" names.
inline constexpr std::string_view kRegTool = "System32/reg.exe";
inline constexpr std::string_view kPowerShellTool = "System32/WindowsPowerShell/v1.0/powershell.exe";
// The most of PowerShell's answer that is read.
inline constexpr std::size_t kMaxPowerShellOutput = 32'768;

// The older installation: none when APPDATA is unset (the older launcher existed only on
// Windows) or its profile folder is absent (nothing is started then), otherwise its executable and profile, read from the uninstall entry through
// "reg.exe" and PowerShell.
std::expected<std::optional<LegacyInstall>, std::string> find_legacy_install();

// The PowerShell script that prints the entry's "UninstallString".
std::string uninstall_string_script();

// The path and every ancestor up to the root, each read without following links, must
// exist and be no link.
std::expected<void, std::string> check_no_links(const std::filesystem::path& path);

// The system tool at `relative` (for example "System32/reg.exe") under the folder that
// "SystemRoot" names, never one found through the search path; "Недоступен SystemRoot"
// when it is unset, empty or not absolute.
std::expected<std::filesystem::path, std::string> system_tool_path(std::string_view relative);

}  // namespace mirval::migration
